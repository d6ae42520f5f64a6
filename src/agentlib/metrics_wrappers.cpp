#include "agentlib/metrics_wrappers.h"

namespace vorsel::agentlib {

ConnMetrics& ConnMetricsGlobal() {
  static ConnMetrics m;
  return m;
}

}  // namespace vorsel::agentlib
