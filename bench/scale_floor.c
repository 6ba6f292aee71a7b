/* The floor of bench/scale.py: the least a receiver of voice datagrams can do. One UDP socket per
 * room, all in one epoll set; each wake-up drains the ready sockets with recvmmsg and opens every
 * packet with one AES-128-GCM decryption (nettle), as a QUIC receiver must. Nothing is sent back.
 *
 *   scale_floor ROOMS KEY_HEX IV_HEX
 *
 * Prints the bound ports on one line, then reads commands on stdin (in the same epoll set):
 *   sample         -> "sample T COUNT BAD"   (CLOCK_MONOTONIC seconds, packets opened, failures)
 *   latency T1 T2  -> "latency COUNT P50_US P99_US" over the packets that arrived in [T1, T2]
 *   quit
 * Packets: 13-byte header (0x40, 8-byte connection ID, 4-byte packet number, the AAD), then the
 * sealed payload; the nonce is IV xor the packet number. The plaintext's bytes [len-14, len-6)
 * are the sender's CLOCK_MONOTONIC send time as a big-endian double.
 * A benchmark tool, built by bench/scale.py into a temporary directory. */
#define _GNU_SOURCE
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 32, kMaxPacket = 2048, kHeader = 13, kTag = 16, kMaxRecords = 1 << 22 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int hex_decode(const char* hex, uint8_t* out, size_t n) {
  if (strlen(hex) != 2 * n) return -1;
  for (size_t i = 0; i < n; i++) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (uint8_t)v;
  }
  return 0;
}

static double be_double(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  double d;
  memcpy(&d, &v, sizeof d);
  return d;
}

static int cmp_float(const void* a, const void* b) {
  float x = *(const float*)a, y = *(const float*)b;
  return (x > y) - (x < y);
}

static double* arrivals;
static float* latencies;
static size_t records;

static void report_latency(double t1, double t2) {
  float* window = malloc(sizeof(float) * (records ? records : 1));
  size_t n = 0;
  for (size_t i = 0; i < records; i++)
    if (arrivals[i] >= t1 && arrivals[i] <= t2) window[n++] = latencies[i];
  qsort(window, n, sizeof(float), cmp_float);
  double p50 = n ? window[n / 2] : NAN;
  double p99 = n ? window[n - 1 - n / 100] : NAN;
  printf("latency %zu %.1f %.1f\n", n, p50, p99);
  fflush(stdout);
  free(window);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ROOMS KEY_HEX IV_HEX\n", argv[0]);
    return 2;
  }
  int rooms = atoi(argv[1]);
  uint8_t key[16], iv[12];
  if (rooms < 1 || hex_decode(argv[2], key, 16) || hex_decode(argv[3], iv, 12)) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }
  arrivals = malloc(sizeof(double) * kMaxRecords);
  latencies = malloc(sizeof(float) * kMaxRecords);
  struct gcm_aes128_ctx gcm;
  gcm_aes128_set_key(&gcm, key);

  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = 0};
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  for (int r = 0; r < rooms; r++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
      perror("bind");
      return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, (struct sockaddr*)&addr, &len);
    printf("%s%d", r ? " " : "", ntohs(addr.sin_port));
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  printf("\n");
  fflush(stdout);

  static uint8_t buffers[kBatch][kMaxPacket];
  static uint8_t plain[kMaxPacket];
  struct mmsghdr msgs[kBatch];
  struct iovec iovs[kBatch];
  unsigned long opened = 0, bad = 0;
  char line[256];
  size_t line_len = 0;
  for (;;) {
    struct epoll_event ready[64];
    int n = epoll_wait(ep, ready, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; i++) {
      int fd = ready[i].data.fd;
      if (fd == 0) {
        ssize_t got = read(0, line + line_len, sizeof line - 1 - line_len);
        if (got <= 0) return 0;
        line_len += (size_t)got;
        line[line_len] = 0;
        char* nl;
        while ((nl = strchr(line, '\n')) != NULL) {
          *nl = 0;
          double t1, t2;
          if (strcmp(line, "quit") == 0) return 0;
          if (strcmp(line, "sample") == 0) {
            printf("sample %.6f %lu %lu\n", now(), opened, bad);
            fflush(stdout);
          } else if (sscanf(line, "latency %lf %lf", &t1, &t2) == 2) {
            report_latency(t1, t2);
          }
          line_len -= (size_t)(nl + 1 - line);
          memmove(line, nl + 1, line_len + 1);
        }
        if (line_len >= sizeof line - 1) line_len = 0;
        continue;
      }
      for (;;) {
        for (int m = 0; m < kBatch; m++) {
          iovs[m] = (struct iovec){.iov_base = buffers[m], .iov_len = kMaxPacket};
          msgs[m].msg_hdr = (struct msghdr){.msg_iov = &iovs[m], .msg_iovlen = 1};
        }
        int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, NULL);
        if (got <= 0) break;
        double at = now();
        for (int m = 0; m < got; m++) {
          const uint8_t* p = buffers[m];
          size_t len = msgs[m].msg_len;
          if (len < kHeader + kTag + 14) {
            bad++;
            continue;
          }
          uint8_t nonce[12];
          memcpy(nonce, iv, 12);
          for (int k = 0; k < 4; k++) nonce[8 + k] ^= p[9 + k];
          size_t body = len - kHeader - kTag;
          uint8_t tag[kTag];
          gcm_aes128_set_iv(&gcm, sizeof nonce, nonce);
          gcm_aes128_update(&gcm, kHeader, p);
          gcm_aes128_decrypt(&gcm, body, plain, p + kHeader);
          gcm_aes128_digest(&gcm, kTag, tag);
          if (!memeql_sec(tag, p + kHeader + body, kTag)) {
            bad++;
            continue;
          }
          opened++;
          if (records < kMaxRecords) {
            arrivals[records] = at;
            latencies[records] = (float)((at - be_double(plain + body - 14)) * 1e6);
            records++;
          }
        }
        if (got < kBatch) break;
      }
    }
  }
}
