#include "sentrel/model/key.h"

namespace harbell::sentrel::model {

Key KeyOf(std::string id, model::SystemID system_id) {
  Key k;
  if (system_id != 0) {
    k.systemID_ = system_id;
  } else {
    k.id_ = std::move(id);
  }
  return k;
}

}  // namespace harbell::sentrel::model
