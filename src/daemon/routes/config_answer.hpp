// Answers made from corlen.toml, kept while the file stays the same: the configuration routes are
// asked far more often than the file changes, and reading and writing it is most of their cost.
// A request still sees every change made before it: the file's identity (device, inode, size,
// modification and change times) is checked at each request, and a file changed in the last
// seconds, whose times may not yet tell two versions apart, is read afresh.
//
// Thread safety: each thread keeps its own answers; safe from any thread.
#pragma once

#include "config/config.hpp"
#include "daemon/http/message.hpp"
#include "error/error.hpp"

namespace corlen::daemon {

// Makes an answer from what `config::load_config` gave.
using ConfigAnswer = http::Response (*)(const error::Result<config::CorlenConfig>& loaded);

// `make` of the configuration as it is now: kept from the last call with the same `make` on this
// thread while the file is unchanged, else made anew from a fresh `config::load_config`. Only
// answers made from a file that could be read and parsed are kept.
[[nodiscard]] http::Response config_answer(ConfigAnswer make);

}  // namespace corlen::daemon
