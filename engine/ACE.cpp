// ACE merging by timestamp.
#include "engine/ACE.h"

namespace tesslet {

bool ACE::update(const ACE& other) {
  if (other.unset_) return false;
  if (!unset_ && timestamp_.compareTo(other.timestamp_) >= 0) return false;
  permission_ = other.permission_;
  timestamp_ = other.timestamp_;
  unset_ = other.unset_;
  return true;
}

}  // namespace tesslet
