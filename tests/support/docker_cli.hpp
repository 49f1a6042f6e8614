// The `docker` command line against the test engine, for tests that set up containers the way
// a person would: `docker_cli({"create", "--name", "backend", "--network", "none",
// "tavo-brask:1.0", "sleep", "1000"})`.
//
// The engine is the one DOCKER_HOST names (scripts/test-docker, through CTest). When DOCKER_HOST
// is unset these helpers refuse to run rather than reach the machine's own engine.
#pragma once

#include <string>
#include <vector>

namespace corlen::testutil {

// The test engine's address from DOCKER_HOST. Throws std::runtime_error when it is unset or
// empty, which fails the calling test.
std::string test_docker_host();

// Runs `docker` with `args` to its end. On success: its standard output without the white space
// at its ends. Throws std::runtime_error, which fails the calling test, when it cannot be run,
// exits non-zero (the message holds its stderr) or runs past a minute.
std::string docker_cli(const std::vector<std::string>& args);

// Removes every container of the test engine, running or not.
void remove_all_containers();

}  // namespace corlen::testutil
