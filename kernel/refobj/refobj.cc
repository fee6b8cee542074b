// No reference object can be created yet: no id names one.
#include "kernel/refobj/refobj.h"

namespace vumo {

vumo_refobj* refobj_get(vumo_ref_t) { return nullptr; }
void refobj_put(vumo_refobj*) {}

}  // namespace vumo
