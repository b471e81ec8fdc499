#include "agent/update/self_update.h"

namespace dorv::agent::update {

void SelfUpdate::connected(Context /*connection*/, TaskGroup& /*tasks*/) {
  // The server answered: a build on trial has passed.
  healthy_->mark();
}

}  // namespace dorv::agent::update
