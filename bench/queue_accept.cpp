// queue_accept: the ceiling of one netfilter queue, for the live benchmark.
// Binds queue N with the copy range korvel uses and accepts every packet,
// one verdict each, until SIGINT or SIGTERM; then prints "accepted N".
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnfnetlink/libnfnetlink.h>
}

namespace {

volatile std::sig_atomic_t stop_requested = 0;
unsigned long long accepted = 0;

void on_signal(int)
{
    stop_requested = 1;
}

int on_packet(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void*)
{
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header != nullptr) {
        nfq_set_verdict(queue, ntohl(header->packet_id), NF_ACCEPT, 0, nullptr);
        ++accepted;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: queue_accept N\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: recv returns EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    nfq_handle* handle = nfq_open();
    nfq_q_handle* queue = handle != nullptr
                              ? nfq_create_queue(handle, static_cast<uint16_t>(std::atoi(argv[1])),
                                                 on_packet, nullptr)
                              : nullptr;
    if (queue == nullptr || nfq_set_mode(queue, NFQNL_COPY_PACKET, 120) < 0) {
        std::perror("queue_accept: bind");
        return 1;
    }
    nfq_set_queue_maxlen(queue, 4096);
    nfq_set_queue_flags(queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 8u << 20);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<char> buffer(65536);
    int fd = nfq_fd(handle);
    while (stop_requested == 0) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0)
            nfq_handle_packet(handle, buffer.data(), static_cast<int>(n));
    }
    nfq_destroy_queue(queue);
    nfq_close(handle);
    std::printf("accepted %llu\n", accepted);
    return 0;
}
