// run.h: `korvel run`, the whole job in one process.
//
// Boots a machine without sockets, talks to it over socket pairs with the
// same frames as serve's clients, loads the rules, starts filtering,
// replays the capture (or judges live traffic from netfilter's queues), stops, lists the rules with
// their counters and shows where the log went.
#pragma once

#include "host/inject.h"
#include "host/machine.h"
#include "host/queue.h"

#include <cstdint>
#include <string>

struct RunOptions {
    std::string rules;
    std::string capture;
    std::string root;
    uint64_t request_memory = machine_default_request_memory;
    // With queues, live traffic from them is judged until SIGINT or
    // SIGTERM instead of the capture; SIGUSR1 prints their figures.
    bool queued = false;
    QueueOptions queue;
    unsigned cpus = 0;  // emulated processors; 0: as many as the host has
    // --verdicts, --out, --local, --recv-if and --send-if, as inject takes
    // them; capture and progress are set from the above.
    InjectOptions replay;
    bool trace = false;         // print each packet's walk before it is judged
    uint64_t trace_packet = 0;  // only this packet's, when not 0
};

int run_main(const RunOptions& options);

// Prints on stdout, under "LABEL: in on if N, tcp a:p > b:q", the walk that
// the packet would meet now: each rule reached, what it did and why, and
// the verdict with the rule that decided it. Changes nothing.
void run_trace(const std::string& label, const uint8_t* packet, size_t length, uint32_t recv_if,
               uint32_t send_if);
