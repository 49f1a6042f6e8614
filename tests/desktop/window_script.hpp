// Runs a page script of this folder (a `node --test` file) under xvfb-run against the real
// program, for the GoogleTest drivers that set up its servers and files first and check them
// after; CORLEN_PROGRAM and CORLEN_ARTEFACTS reach it with `env`.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "infra/process.hpp"

namespace corlen::desktop {

inline error::Result<infra::ProcessOutput> run_window_script(
    const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("CORLEN_PROGRAM", CORLEN_PROGRAM);
    env.emplace_back("CORLEN_ARTEFACTS", CORLEN_ARTEFACTS);
    return infra::run_process(
        infra::Command{
            .argv = {CORLEN_XVFB_RUN, "-a", "-s", "-screen 0 1440x900x24 -nolisten tcp",
                     CORLEN_NODE, "--experimental-websocket", "--no-warnings", "--test",
                     "--test-concurrency=1", CORLEN_SOURCE_DIR "/tests/desktop/" + script},
            .env = std::move(env)},
        std::chrono::seconds(280));
}

}  // namespace corlen::desktop
