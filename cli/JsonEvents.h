#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class IProgressView;

// kxctl --json: what a run does, as one JSON object per line on stdout, for scripts and service stations. Once
// turned on, stdout carries nothing else: every line the program would print there becomes a message event. The
// events of a thread are its job's: an `upgrade --all` worker's carry its port. docs/json-events.md holds the
// schema that readers rely on: fields are added, never renamed.
namespace events {

// Whether the command line asks for events: --json before a "--".
bool Asked(const std::vector<std::string>& args);
// Turns events on for the rest of the run.
void Enable();
bool On();

// The first event of this thread: the job (empty when the command line named none), the time, the computer and
// the program. Written once per thread, and before any other event of it.
void Start(const std::string& job);
// A line for the user: `level` "info" or "error".
void Message(const std::string& level, const std::string& text);
// The job's last event: `fields` (its journal line) with whether it went well and its exit code. Only the first
// result of a thread is written.
void Result(int exitCode, const nlohmann::json& fields);
// Ends the run: its result, unless this thread has written one, holds the exit code and the first error said.
// Returns `exitCode`.
int Close(int exitCode);

// `view`, reporting its phase, gauge and the bytes on the line (`lineBytes`) as progress events too: at most ten a
// second per thread, the latest state kept back until a tenth of a second has passed.
std::unique_ptr<IProgressView> Reporting(std::unique_ptr<IProgressView> view, std::function<uint64_t()> lineBytes);

// Every event of this thread carries "port": `port` while the scope lasts (the workers of `upgrade --all`).
class PortScope {
public:
    explicit PortScope(const std::string& port);
    ~PortScope();
    PortScope(const PortScope&) = delete;
    PortScope& operator=(const PortScope&) = delete;
};

} // namespace events
