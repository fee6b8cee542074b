// Resource accounting, which knows every module that holds resources.
#pragma once

#include "vumo.h"

namespace vumo {

// The library constructor's step: arms the leak report when VUMO_LEAK_REPORT is set. It
// runs at exit after the main queue's own exit handler has stopped that queue.
void resources_init();
int get_resource_counts(vumo_resource_counts* counts);

}  // namespace vumo
