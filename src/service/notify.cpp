#include "src/service/notify.h"

#include <systemd/sd-daemon.h>

namespace harbell::service {

bool notifyServiceManager(const std::string& state) {
  // Keep NOTIFY_SOCKET: the storage manager's progress notices and later
  // notices of this process use it too.
  return sd_notify(0, state.c_str()) > 0;
}

}  // namespace harbell::service
