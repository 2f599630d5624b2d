// The last layer of the layering probe.
#pragma once

int UpperValue();
