/* The C reference of the benchmarks: liblzma driven directly, with the same windows, options and
 * coding loop as the JavaScript paths it is compared with. Each command prints one JSON line.
 *
 *   decode FILE WINDOW            decode FILE.xz over WINDOW-byte windows (0: in one shot)
 *   encode FILE WINDOW PRESET THREADS [CHECK]
 *                                 encode FILE; THREADS >= 2 uses the multi-threaded encoder;
 *                                 CHECK defaults to CRC64 (4)
 *   decode-pool FILE WINDOW POOL  decode as `decode` does, but run every lzma_code step on one of
 *                                 POOL worker threads while the main thread waits for it, as an
 *                                 asynchronous call through a thread pool does
 *   encode-pool FILE WINDOW PRESET POOL
 *                                 encode single-threaded as `encode` does, each step on the pool
 *   decode-mt FILE WINDOW THREADS decode with liblzma's multi-threaded decoder
 *   encode-blocks FILE PRESET THREADS BLOCK
 *                                 encode in one shot, ending a block after each BLOCK input bytes
 *                                 with LZMA_FULL_BARRIER
 *   index FILE.xz ITERATIONS      read the file index ITERATIONS times
 *   version                       the linked liblzma's version
 *
 * A command comes either as the program's arguments or, with `serve`, as lines on standard input,
 * one answer per line. The benchmark uses `serve`, so that the C side, like the Node.js process it
 * is compared with, is a long-lived process whose heap has served the same coding before: a fresh
 * process would pay the first touch of liblzma's large tables inside the timed loop, a warm one
 * does not.
 *
 * Only the coding loop is timed, with CLOCK_MONOTONIC: reading the file, setting the stream up and
 * allocating the buffers happen before the clock starts. */
#define _POSIX_C_SOURCE 200809L

#include <lzma.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void Die(const char* what) {
  fprintf(stderr, "lzma-driver: %s\n", what);
  exit(2);
}

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static uint8_t* ReadWholeFile(const char* path, size_t* length) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) Die("cannot open the input file");
  if (fseek(f, 0, SEEK_END) != 0) Die("cannot seek the input file");
  long size = ftell(f);
  if (size < 0) Die("cannot size the input file");
  rewind(f);
  /* One spare byte, so that an empty file still gets a real pointer. */
  uint8_t* data = malloc((size_t)size + 1);
  if (data == NULL) Die("out of memory");
  if (fread(data, 1, (size_t)size, f) != (size_t)size) Die("short read");
  fclose(f);
  *length = (size_t)size;
  return data;
}

/* Files stay loaded for the life of the process, as the benchmark's inputs do in Node.js. */
#define kMaxFiles 32
static struct {
  char* path;
  uint8_t* data;
  size_t length;
} files[kMaxFiles];

static const uint8_t* ReadFile(const char* path, size_t* length) {
  int i = 0;
  for (; i < kMaxFiles && files[i].path != NULL; ++i) {
    if (strcmp(files[i].path, path) == 0) {
      *length = files[i].length;
      return files[i].data;
    }
  }
  if (i == kMaxFiles) Die("too many files");
  files[i].data = ReadWholeFile(path, &files[i].length);
  files[i].path = strdup(path);
  if (files[i].path == NULL) Die("out of memory");
  *length = files[i].length;
  return files[i].data;
}

/* The uncompressed size that the file's index records, so that a one-shot decode can write into a
 * buffer of exactly that size, as a C program that knows its data would. */
static uint64_t IndexedSize(const uint8_t* data, size_t length) {
  lzma_stream_flags footer;
  if (length < 2 * LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_footer_decode(&footer, data + length - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
    Die("not a single .xz stream");
  }
  lzma_index* index = NULL;
  uint64_t memlimit = UINT64_MAX;
  size_t position = 0;
  const uint8_t* indexBytes = data + length - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  if (lzma_index_buffer_decode(&index, &memlimit, NULL, indexBytes, &position,
                               (size_t)footer.backward_size) != LZMA_OK) {
    Die("cannot read the index");
  }
  uint64_t size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, NULL);
  return size;
}

/* The coding loop that every windowed path shares: each step offers the next WINDOW input bytes
 * (all that is left, with LZMA_FINISH, once they fit) and a fresh WINDOW-byte output window, which
 * is then counted and dropped, as a consumer that passes each chunk on would. */
static double CodeWindows(lzma_stream* strm, const uint8_t* in, size_t inLength, size_t window,
                          uint64_t* outTotal) {
  uint8_t* out = malloc(window);
  if (out == NULL) Die("out of memory");
  size_t inPos = 0;
  uint64_t total = 0;
  double start = Now();
  for (;;) {
    size_t availIn = inLength - inPos < window ? inLength - inPos : window;
    lzma_action action = inPos + availIn == inLength ? LZMA_FINISH : LZMA_RUN;
    strm->next_in = in + inPos;
    strm->avail_in = availIn;
    strm->next_out = out;
    strm->avail_out = window;
    lzma_ret ret = lzma_code(strm, action);
    inPos += availIn - strm->avail_in;
    total += window - strm->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) Die("lzma_code failed");
  }
  double seconds = Now() - start;
  free(out);
  *outTotal = total;
  return seconds;
}

/* A pool of worker threads that runs one lzma_code step at a time for a waiting main thread. Any
 * idle worker may take a step, as in libuv's pool, so consecutive steps can run on different
 * threads and cores. */
struct Pool {
  pthread_mutex_t lock;
  pthread_cond_t posted;
  pthread_cond_t finished;
  lzma_stream* strm;
  lzma_action action;
  lzma_ret ret;
  int pending;
  int done;
  int quit;
};

static void* PoolWorker(void* arg) {
  struct Pool* pool = arg;
  pthread_mutex_lock(&pool->lock);
  for (;;) {
    while (!pool->pending && !pool->quit) pthread_cond_wait(&pool->posted, &pool->lock);
    if (pool->quit) break;
    pool->pending = 0;
    pthread_mutex_unlock(&pool->lock);
    lzma_ret ret = lzma_code(pool->strm, pool->action);
    pthread_mutex_lock(&pool->lock);
    pool->ret = ret;
    pool->done = 1;
    pthread_cond_signal(&pool->finished);
  }
  pthread_mutex_unlock(&pool->lock);
  return NULL;
}

static lzma_ret PoolStep(struct Pool* pool, lzma_action action) {
  pthread_mutex_lock(&pool->lock);
  pool->action = action;
  pool->pending = 1;
  pool->done = 0;
  pthread_cond_signal(&pool->posted);
  while (!pool->done) pthread_cond_wait(&pool->finished, &pool->lock);
  lzma_ret ret = pool->ret;
  pthread_mutex_unlock(&pool->lock);
  return ret;
}

/* The loop of CodeWindows with each step run by the pool. */
static double CodeWindowsPooled(lzma_stream* strm, const uint8_t* in, size_t inLength,
                                size_t window, unsigned poolSize, uint64_t* outTotal) {
  struct Pool pool;
  memset(&pool, 0, sizeof(pool));
  pthread_mutex_init(&pool.lock, NULL);
  pthread_cond_init(&pool.posted, NULL);
  pthread_cond_init(&pool.finished, NULL);
  pool.strm = strm;
  pthread_t threads[64];
  if (poolSize < 1 || poolSize > 64) Die("pool size must be 1 to 64");
  for (unsigned i = 0; i < poolSize; ++i) {
    if (pthread_create(&threads[i], NULL, PoolWorker, &pool) != 0) Die("pthread_create failed");
  }
  uint8_t* out = malloc(window);
  if (out == NULL) Die("out of memory");
  size_t inPos = 0;
  uint64_t total = 0;
  double start = Now();
  for (;;) {
    size_t availIn = inLength - inPos < window ? inLength - inPos : window;
    lzma_action action = inPos + availIn == inLength ? LZMA_FINISH : LZMA_RUN;
    strm->next_in = in + inPos;
    strm->avail_in = availIn;
    strm->next_out = out;
    strm->avail_out = window;
    lzma_ret ret = PoolStep(&pool, action);
    inPos += availIn - strm->avail_in;
    total += window - strm->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) Die("lzma_code failed");
  }
  double seconds = Now() - start;
  pthread_mutex_lock(&pool.lock);
  pool.quit = 1;
  pthread_cond_broadcast(&pool.posted);
  pthread_mutex_unlock(&pool.lock);
  for (unsigned i = 0; i < poolSize; ++i) pthread_join(threads[i], NULL);
  free(out);
  *outTotal = total;
  return seconds;
}

/* One lzma_code call over the whole input and an output buffer that holds the whole result. The
 * buffer is allocated but not touched before the clock starts, so that its pages are faulted in
 * while coding, as they are for a freshly allocated Buffer. */
static double CodeWhole(lzma_stream* strm, const uint8_t* in, size_t inLength, size_t outCapacity,
                        uint64_t* outTotal) {
  uint8_t* out = malloc(outCapacity + 1);
  if (out == NULL) Die("out of memory");
  double start = Now();
  strm->next_in = in;
  strm->avail_in = inLength;
  strm->next_out = out;
  strm->avail_out = outCapacity;
  lzma_ret ret;
  do {
    ret = lzma_code(strm, LZMA_FINISH);
  } while (ret == LZMA_OK && strm->avail_out > 0);
  double seconds = Now() - start;
  if (ret != LZMA_STREAM_END) Die("one-shot coding did not finish");
  *outTotal = outCapacity - strm->avail_out;
  free(out);
  return seconds;
}

/* The same encoder as the native module builds: an LZMA2 filter loaded from the preset, either in
 * the single-threaded encoder or in the multi-threaded one with liblzma's default block size and
 * no timeout. */
static void InitEncoder(lzma_stream* strm, uint32_t preset, uint32_t threads, lzma_check check,
                        lzma_options_lzma* options, lzma_filter* filters) {
  if (lzma_lzma_preset(options, preset)) Die("unsupported preset");
  filters[0].id = LZMA_FILTER_LZMA2;
  filters[0].options = options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = NULL;
  lzma_ret ret;
  if (threads <= 1) {
    ret = lzma_stream_encoder(strm, filters, check);
  } else {
    lzma_mt mt;
    memset(&mt, 0, sizeof(mt));
    mt.threads = threads;
    mt.preset = preset;
    mt.filters = filters;
    mt.check = check;
    ret = lzma_stream_encoder_mt(strm, &mt);
  }
  if (ret != LZMA_OK) Die("encoder set-up failed");
}

static void PrintCoding(const char* op, size_t window, double seconds, size_t inBytes,
                        uint64_t outBytes) {
  printf("{\"op\":\"%s\",\"window\":%zu,\"seconds\":%.9f,\"inBytes\":%zu,\"outBytes\":%llu}\n", op,
         window, seconds, inBytes, (unsigned long long)outBytes);
}

static int DecodePooled(const char* path, size_t window, unsigned poolSize) {
  size_t length;
  const uint8_t* in = ReadFile(path, &length);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    Die("decoder set-up failed");
  }
  uint64_t outBytes;
  double seconds = CodeWindowsPooled(&strm, in, length, window, poolSize, &outBytes);
  lzma_end(&strm);
  PrintCoding("decode-pool", window, seconds, length, outBytes);
  return 0;
}

static int Decode(const char* path, size_t window) {
  size_t length;
  const uint8_t* in = ReadFile(path, &length);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    Die("decoder set-up failed");
  }
  uint64_t outBytes;
  double seconds = window == 0
                       ? CodeWhole(&strm, in, length, (size_t)IndexedSize(in, length), &outBytes)
                       : CodeWindows(&strm, in, length, window, &outBytes);
  lzma_end(&strm);
  PrintCoding("decode", window, seconds, length, outBytes);
  return 0;
}

static int Encode(const char* path, size_t window, uint32_t preset, uint32_t threads,
                  lzma_check check) {
  size_t length;
  const uint8_t* in = ReadFile(path, &length);
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_filter filters[2];
  InitEncoder(&strm, preset, threads, check, &options, filters);
  uint64_t outBytes;
  double seconds = window == 0
                       ? CodeWhole(&strm, in, length, lzma_stream_buffer_bound(length), &outBytes)
                       : CodeWindows(&strm, in, length, window, &outBytes);
  lzma_end(&strm);
  PrintCoding("encode", window, seconds, length, outBytes);
  return 0;
}

/* Decodes with liblzma's own multi-threaded decoder, THREADS threads, as `xz -T` does. */
static int DecodeMt(const char* path, size_t window, uint32_t threads) {
  size_t length;
  const uint8_t* in = ReadFile(path, &length);
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_mt mt;
  memset(&mt, 0, sizeof(mt));
  mt.threads = threads;
  mt.flags = LZMA_CONCATENATED;
  mt.memlimit_threading = UINT64_MAX;
  mt.memlimit_stop = UINT64_MAX;
  if (lzma_stream_decoder_mt(&strm, &mt) != LZMA_OK) Die("multi-threaded decoder set-up failed");
  uint64_t outBytes;
  double seconds = window == 0
                       ? CodeWhole(&strm, in, length, (size_t)IndexedSize(in, length), &outBytes)
                       : CodeWindows(&strm, in, length, window, &outBytes);
  lzma_end(&strm);
  PrintCoding("decode-mt", window, seconds, length, outBytes);
  return 0;
}

/* Encodes as `encode` does in one shot, ending a block with LZMA_FULL_BARRIER after each BLOCK
 * bytes of input, as `xz --block-size` does. */
static int EncodeBlocks(const char* path, uint32_t preset, uint32_t threads, size_t block) {
  size_t length;
  const uint8_t* in = ReadFile(path, &length);
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_filter filters[2];
  InitEncoder(&strm, preset, threads, LZMA_CHECK_CRC64, &options, filters);
  if (block == 0) Die("block size must be positive");
  size_t capacity = lzma_stream_buffer_bound(length) + (length / block + 1) * 64;
  uint8_t* out = malloc(capacity);
  if (out == NULL) Die("out of memory");
  double start = Now();
  size_t inPos = 0;
  strm.next_out = out;
  strm.avail_out = capacity;
  for (;;) {
    size_t availIn = length - inPos < block ? length - inPos : block;
    lzma_action action = inPos + availIn == length ? LZMA_FINISH : LZMA_FULL_BARRIER;
    strm.next_in = in + inPos;
    strm.avail_in = availIn;
    lzma_ret ret;
    do {
      ret = lzma_code(&strm, action == LZMA_FINISH ? LZMA_FINISH : LZMA_RUN);
    } while (ret == LZMA_OK && strm.avail_in > 0);
    if (action == LZMA_FULL_BARRIER) {
      do {
        ret = lzma_code(&strm, LZMA_FULL_BARRIER);
      } while (ret == LZMA_OK);
    }
    inPos += availIn;
    if (action == LZMA_FINISH) {
      while (ret == LZMA_OK) ret = lzma_code(&strm, LZMA_FINISH);
      if (ret != LZMA_STREAM_END) Die("lzma_code failed");
      break;
    }
    if (ret != LZMA_STREAM_END) Die("lzma_code failed");
  }
  double seconds = Now() - start;
  uint64_t outBytes = capacity - strm.avail_out;
  free(out);
  lzma_end(&strm);
  PrintCoding("encode-blocks", block, seconds, length, outBytes);
  return 0;
}

static int EncodePooled(const char* path, size_t window, uint32_t preset, unsigned poolSize) {
  size_t length;
  const uint8_t* in = ReadFile(path, &length);
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_filter filters[2];
  InitEncoder(&strm, preset, 1, LZMA_CHECK_CRC64, &options, filters);
  uint64_t outBytes;
  double seconds = CodeWindowsPooled(&strm, in, length, window, poolSize, &outBytes);
  lzma_end(&strm);
  PrintCoding("encode-pool", window, seconds, length, outBytes);
  return 0;
}

/* The reading that parseFileIndex does: stream header and footer, their agreement, the index
 * decoded from the buffer, and the figures taken from it. */
static uint64_t ReadIndexOnce(const uint8_t* data, size_t length) {
  lzma_stream_flags header;
  lzma_stream_flags footer;
  const uint8_t* footerBytes = data + length - LZMA_STREAM_HEADER_SIZE;
  if (lzma_stream_header_decode(&header, data) != LZMA_OK ||
      lzma_stream_footer_decode(&footer, footerBytes) != LZMA_OK ||
      lzma_stream_flags_compare(&header, &footer) != LZMA_OK) {
    Die("bad stream header or footer");
  }
  lzma_index* index = NULL;
  uint64_t memlimit = UINT64_MAX;
  size_t position = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, NULL, footerBytes - footer.backward_size,
                               &position, (size_t)footer.backward_size) != LZMA_OK) {
    Die("cannot read the index");
  }
  uint64_t sum = lzma_index_uncompressed_size(index) + lzma_index_total_size(index) +
                 lzma_index_stream_count(index) + lzma_index_block_count(index) +
                 lzma_index_memused(index);
  lzma_index_end(index, NULL);
  return sum;
}

static int Index(const char* path, unsigned long iterations) {
  size_t length;
  const uint8_t* data = ReadFile(path, &length);
  if (length < 2 * LZMA_STREAM_HEADER_SIZE) Die("file too small");
  uint64_t sink = 0;
  double start = Now();
  for (unsigned long i = 0; i < iterations; ++i) sink += ReadIndexOnce(data, length);
  double seconds = Now() - start;
  printf("{\"op\":\"index\",\"iterations\":%lu,\"seconds\":%.9f,\"inBytes\":%zu,\"sink\":%llu}\n",
         iterations, seconds, length, (unsigned long long)sink);
  return 0;
}

static int Command(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[0], "decode") == 0) {
    return Decode(argv[1], strtoull(argv[2], NULL, 10));
  }
  if (argc >= 4 && strcmp(argv[0], "decode-pool") == 0) {
    return DecodePooled(argv[1], strtoull(argv[2], NULL, 10), (unsigned)strtoul(argv[3], NULL, 10));
  }
  if (argc >= 5 && strcmp(argv[0], "encode-pool") == 0) {
    return EncodePooled(argv[1], strtoull(argv[2], NULL, 10), (uint32_t)strtoul(argv[3], NULL, 10),
                        (unsigned)strtoul(argv[4], NULL, 10));
  }
  if (argc >= 5 && strcmp(argv[0], "encode") == 0) {
    lzma_check check = argc >= 6 ? (lzma_check)strtoul(argv[5], NULL, 10) : LZMA_CHECK_CRC64;
    return Encode(argv[1], strtoull(argv[2], NULL, 10), (uint32_t)strtoul(argv[3], NULL, 10),
                  (uint32_t)strtoul(argv[4], NULL, 10), check);
  }
  if (argc >= 4 && strcmp(argv[0], "decode-mt") == 0) {
    return DecodeMt(argv[1], strtoull(argv[2], NULL, 10), (uint32_t)strtoul(argv[3], NULL, 10));
  }
  if (argc >= 5 && strcmp(argv[0], "encode-blocks") == 0) {
    return EncodeBlocks(argv[1], (uint32_t)strtoul(argv[2], NULL, 10),
                        (uint32_t)strtoul(argv[3], NULL, 10), strtoull(argv[4], NULL, 10));
  }
  if (argc >= 3 && strcmp(argv[0], "index") == 0) {
    return Index(argv[1], strtoul(argv[2], NULL, 10));
  }
  if (argc >= 1 && strcmp(argv[0], "version") == 0) {
    printf("{\"liblzma\":\"%s\"}\n", lzma_version_string());
    return 0;
  }
  fprintf(stderr,
          "usage: lzma-driver decode FILE WINDOW | decode-pool FILE WINDOW POOL | decode-mt FILE WINDOW THREADS | "
          "encode-pool FILE WINDOW PRESET POOL | encode FILE WINDOW PRESET THREADS [CHECK] | "
          "encode-blocks FILE PRESET THREADS BLOCK | "
          "index FILE ITERATIONS | version | serve\n");
  return 2;
}

/* Answers commands read one per line (words separated by spaces) until standard input ends. */
static int Serve(void) {
  char line[4096];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char* words[8];
    int count = 0;
    for (char* word = strtok(line, " \n"); word != NULL && count < 8; word = strtok(NULL, " \n")) {
      words[count++] = word;
    }
    if (count == 0) continue;
    if (Command(count, words) != 0) return 2;
    fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "serve") == 0) return Serve();
  return Command(argc - 1, argv + 1);
}
