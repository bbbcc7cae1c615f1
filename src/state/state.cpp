/*
 * Defines the shared objects; the last two start out empty.
 */
#include "state/state.hpp"

namespace tarvex {

TarvexConfig Config;
std::optional<auth::PasswordTable> passwords;
std::unique_ptr<rrdtool::RemoteControlPool> RRDToolPool;

}  // namespace tarvex
