// JNISN_Record: owns its copy of the node name.
#include "nodeglue/node_record.h"

#include <cstdlib>

#include "noderuntime/owned_text.h"

JNISN_Record::JNISN_Record(const char* name, jobject object, JavaVM* vm)
    : nodeName(DuplicateText(name)), javaObject(object), javaVM(vm) {}

JNISN_Record::~JNISN_Record() {
  std::free(nodeName);
}
