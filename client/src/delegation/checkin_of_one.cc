/*
 * When destroyed with a manager, ends the manager's bookkeeping for one checkin, named by inode,
 * generation and number; a manager exception is fatal.
 */
#include "ostrel_client/delegation/checkin_of_one.h"

#include <exception>

#include "ostrel_client/delegation/manager.h"
#include "sollan_common/panic.h"

namespace ostrel_client::delegation {

CheckinOfOne::~CheckinOfOne() {
  if (!manager_) return;
  try {
    manager_->end_checkin_of_one(inode_, generation_, number_);
  } catch (const std::exception& error) {
    sollan_common::fatal("ostrel_client::delegation", error.what());
  }
}

}  // namespace ostrel_client::delegation
