#include "src/service/notify.h"

#include "base/service_notify.h"

namespace harbell::service {

bool notifyServiceManager(const std::string& state) {
  // Keep NOTIFY_SOCKET: the storage manager's progress notices and later
  // notices of this process use it too.
  return notifyServiceManagerSocket(state) > 0;
}

}  // namespace harbell::service
