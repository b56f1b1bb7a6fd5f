// machine.h: the emulated machine that `korvel serve` and `korvel run` boot.
//
// A root directory of the host's own holds \SystemRoot and the sockets. The
// machine loads the driver into the stand-in and serves connections, each
// in a thread of its own at PASSIVE_LEVEL: a device connection is one open
// handle on a DOS device, an IP stack connection a stream of packets. The
// frames are in wire.h.
#pragma once

#include "host/host_error.h"
#include "host/wire.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr uint64_t machine_default_request_memory = uint64_t{256} << 20;

struct MachineOptions {
    std::string root;
    unsigned cpus = 0;              // 0: as many as the host has
    bool clock_start = false;       // else the host's clock
    int64_t clock_start_ticks = 0;  // system ticks
    bool sockets = true;            // offer DIR/ipstack and DIR/dosdevices/*
    // The most that device requests in progress may hold at once, over
    // all connections; a request that would pass it fails with
    // STATUS_INSUFFICIENT_RESOURCES. The default admits one request of the
    // largest buffers the wire allows.
    uint64_t request_memory = machine_default_request_memory;
};

struct Machine;

// Checks or creates the root (mode 0700; one reachable by group or other is
// refused), takes it for this process, prepares \SystemRoot and loads the
// driver. With sockets, also offers them; the machine is ready once both
// socket files exist. From then on a DOS link's socket is made when the
// link is created and removed when it is deleted. Null on failure.
Machine* machine_boot(const MachineOptions& options, HostError* error);

// Serves the sockets until SIGINT or SIGTERM. The caller must have blocked
// them and SIGUSR1 in every thread before booting (machine_block_signals).
// SIGUSR1 calls on_report in the serving loop; without one it is heard and
// ignored, so that it never ends a serve.
void machine_serve_until_signal(Machine* machine, const std::function<void()>& on_report = {});
void machine_block_signals();

// Serves one end of a connected socket pair inside the process, as if a
// peer of this uid had connected to the device socket of link (an NT name,
// \DosDevices\x) or to the IP stack socket. The machine owns fd.
void machine_attach_device(Machine* machine, int fd, const std::u16string& link, uint32_t uid);
void machine_attach_ipstack(Machine* machine, int fd);

// Stops accepting, ends every connection (closing its handle), waits for
// the requests in progress, unloads the driver and checks that it left
// nothing behind. Frees the machine. False, with leftover naming what was
// left on one line, when the check fails.
bool machine_shutdown(Machine* machine, std::string* leftover);

// Waits, for a few seconds at most, until the log's writer thread has
// taken every line that packets queued: a stop code discards the lines
// still queued, and a caller about to stop may want them in the file.
void machine_wait_log_queue_empty();

// The machine's status, as the status socket sends it: the sections hook,
// log, packets and rules, then those of each source added, in the order
// added. PASSIVE_LEVEL, while the driver is loaded.
std::vector<WireStatusSection> machine_status(Machine* machine);
// A part of the host that keeps figures of its own adds its sections to
// the status through a source, called on every status request, in the
// requesting connection's thread; it must not throw.
using MachineStatusSource = std::function<void(std::vector<WireStatusSection>* sections)>;
void machine_add_status_source(Machine* machine, MachineStatusSource source);
// The walk that the packet would meet now, without its effects, as the
// stack would hand the packet to the hook: false when the stack would not
// (a malformed packet, no hook installed). *forwarded is its verdict.
struct FilterTraceStep;
bool machine_trace(const uint8_t* bytes, size_t length, uint32_t recv_if, uint32_t send_if,
                   std::vector<FilterTraceStep>* steps, bool* forwarded);

// The day files under \SystemRoot\security\logs of a root.
std::string machine_log_directory(const std::string& root);
