// Queue pools. No default pool exists yet, so there is nothing to shrink.
#include "kernel/init/init.h"

namespace vumo {

void mpq_shrink_pools() {}

}  // namespace vumo
