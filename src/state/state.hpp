// The process-wide state, declared in this one place: the configuration, the
// rrdtool remote-control pool and the password table. Start-up sets each
// once, in that order (the pool warms up before the password file is read),
// before the server listens; from then on they are only read (the pool locks
// internally), so request threads use them without locks. They live as long
// as the process.
#pragma once

#include <memory>
#include <optional>

#include "auth/passwords.hpp"
#include "core/config.hpp"
#include "rrdtool/pool.hpp"

namespace tarvex {

// The configuration: defaults, then the file, then PopulateMissing.
extern TarvexConfig Config;

// The password table, present only when a password file is configured.
extern std::optional<auth::PasswordTable> passwords;

// The pool of rrdtool remote-control children; null until
// endpoints::StartRRDToolPool succeeded.
extern std::unique_ptr<rrdtool::RemoteControlPool> RRDToolPool;

}  // namespace tarvex
