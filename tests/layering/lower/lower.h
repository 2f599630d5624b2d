// The first layer of the layering probe.
#pragma once

int LowerValue();
