// orvimg: key pairs and signed images for the lab and the tests.
//   orvimg keygen SECRET PUBLIC
//   orvimg make SECRET full|partial MODEL VERSION NAME PAYLOAD OUT
//   orvimg verify PUBLIC MODEL FILE       (MODEL "-": any model)
//   orvimg show FILE
//   orvimg flash DIR FILE                 (the flash stand-in's atomic write)
//   orvimg bench PUBLIC MODEL FILE N      (validation speed, beside its two parts alone)
#include "img_format.h"

#include <sodium.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A command-line tool that makes key pairs and builds, checks, shows, stores and times firmware
// images. main picks a command by its name and exact argument count; most commands load whole
// files into memory with readFile and leave the format work to the img functions. Results go to
// stdout and errors to stderr, with exit status 0 for success, 1 for failure and 2 for wrong
// usage. readFile takes the size from fstat and fails if the data ends before it; an empty file
// gives an empty vector.
bool readFile(const char *path, std::vector<uint8_t> &out)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out.resize((size_t)st.st_size);
    size_t got = 0;
    while (ok && got < out.size()) {
      ssize_t n = read(fd, out.data() + got, out.size() - got);
      ok = n > 0;
      if (ok)
        got += (size_t)n;
    }
  }
  close(fd);
  return ok;
}

bool writeFile(const char *path, const std::vector<uint8_t> &data)
{
  FILE *f = fopen(path, "wbe");
  if (f == nullptr)
    return false;
  // An empty vector may have a null data pointer, so fwrite is skipped for it.
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the condition so that it runs even after a failed write; it also reports
  // errors from flushing the buffer.
  return fclose(f) == 0 && ok;
}

int usage()
{
  fprintf(stderr, "usage: orvimg keygen SECRET PUBLIC\n"
                  "       orvimg make SECRET full|partial MODEL VERSION NAME PAYLOAD OUT\n"
                  "       orvimg verify PUBLIC MODEL|- FILE\n"
                  "       orvimg show FILE\n"
                  "       orvimg flash DIR FILE\n");
  return 2;
}

int keygen(const char *secretPath, const char *publicPath)
{
  uint8_t pk[IMG_PUBLIC_KEY_LEN], sk[IMG_SECRET_KEY_LEN];
  crypto_sign_keypair(pk, sk);
  // The secret key goes first; if it cannot be written, the public file is not touched.
  bool ok = imgWriteKeyFile(secretPath, sk, sizeof(sk), true) && imgWriteKeyFile(publicPath, pk, sizeof(pk), false);
  sodium_memzero(sk, sizeof(sk));
  if (!ok)
    fprintf(stderr, "orvimg: cannot write the keys\n");
  return ok ? 0 : 1;
}

// a points at argv[2], so a[0] is SECRET and a[6] is OUT. main calls this only with argc 9, which
// guarantees those seven entries.
int make(char **a)
{
  uint8_t sk[IMG_SECRET_KEY_LEN];
  if (!imgReadKeyFile(a[0], sk, sizeof(sk))) {
    fprintf(stderr, "orvimg: cannot read the secret key %s\n", a[0]);
    return 1;
  }
  ImgHeaderFields fields;
  fields.kind = strcmp(a[1], "full") == 0 ? IMG_KIND_FULL : IMG_KIND_PARTIAL;
  fields.model = a[2];
  fields.version = a[3];
  fields.name = a[4];
  std::vector<uint8_t> payload;
  if (!readFile(a[5], payload)) {
    fprintf(stderr, "orvimg: cannot read %s\n", a[5]);
    return 1;
  }
  // imgBuild insists on this exact size: a 1000-byte payload needs 180 + 1000 + 64 = 1244 bytes.
  std::vector<uint8_t> out(imgTotalLength(payload.size()));
  bool ok = imgBuild(fields, payload.data(), payload.size(), sk, out.data(), out.size());
  sodium_memzero(sk, sizeof(sk));
  if (!ok || !writeFile(a[6], out)) {
    fprintf(stderr, "orvimg: cannot make %s\n", a[6]);
    return 1;
  }
  return 0;
}

int verify(const char *publicPath, const char *model, const char *file)
{
  uint8_t pk[IMG_PUBLIC_KEY_LEN];
  std::vector<uint8_t> img;
  if (!imgReadKeyFile(publicPath, pk, sizeof(pk)) || !readFile(file, img)) {
    fprintf(stderr, "orvimg: cannot read the key or the image\n");
    return 1;
  }
  ImgHeader hdr;
  // A null model makes imgVerify skip the model comparison, which is how "-" accepts an image for
  // any model. hdr is read below only after IMG_OK, since a refusal leaves it unset.
  ImgVerdict v = imgVerify(img.data(), img.size(), pk, strcmp(model, "-") == 0 ? nullptr : model, &hdr);
  if (v != IMG_OK) {
    printf("invalid: %s\n", imgVerdictText(v));
    return 1;
  }
  printf("valid: %s %s %s %s %u\n", hdr.kind == IMG_KIND_FULL ? "full" : "partial", hdr.model, hdr.version, hdr.name,
         hdr.payloadLength);
  return 0;
}

// Checks only the header's shape and lengths, so it needs no key. The digest printed is the one
// stored in the header, not one computed from the payload.
int show(const char *file)
{
  std::vector<uint8_t> img;
  if (!readFile(file, img)) {
    fprintf(stderr, "orvimg: cannot read %s\n", file);
    return 1;
  }
  ImgHeader hdr;
  ImgVerdict v = imgParseHeader(img.data(), img.size(), &hdr);
  if (v != IMG_OK) {
    printf("invalid: %s\n", imgVerdictText(v));
    return 1;
  }
  char digest[2 * IMG_DIGEST_LEN + 1];
  sodium_bin2hex(digest, sizeof(digest), hdr.digest, sizeof(hdr.digest));
  printf("kind %s\nmodel %s\nversion %s\nname %s\npayload %u\nsha256 %s\n",
         hdr.kind == IMG_KIND_FULL ? "full" : "partial", hdr.model, hdr.version, hdr.name, hdr.payloadLength, digest);
  return 0;
}

// Stores the file's bytes as they are, without parsing them; verify is the command that judges an
// image.
int flash(const char *dir, const char *file)
{
  std::vector<uint8_t> img;
  if (!readFile(file, img) || !imgFlashWrite(dir, img.data(), img.size())) {
    fprintf(stderr, "orvimg: cannot write %s to %s\n", file, dir);
    return 1;
  }
  return 0;
}

double nowSec()
{
  struct timespec ts;
  // The monotonic clock does not jump when the system time is set, so differences between two
  // readings stay meaningful.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Best of n runs of fn, in seconds.
template <class F> double best(int n, F fn)
{
  // The minimum is kept because other work on the machine can only lengthen a run. n must be at
  // least 1, or this starting value is returned; main passes 3 when N is not positive.
  double b = 1e9;
  for (int i = 0; i < n; i++) {
    double s = nowSec();
    fn();
    double t = nowSec() - s;
    if (t < b)
      b = t;
  }
  return b;
}

int bench(const char *publicPath, const char *model, const char *file, int n)
{
  uint8_t pk[IMG_PUBLIC_KEY_LEN];
  std::vector<uint8_t> img;
  // The size test matters for the hash below: on a shorter file its length, size - 180 - 64, would
  // wrap around to a huge value.
  if (!imgReadKeyFile(publicPath, pk, sizeof(pk)) || !readFile(file, img) || img.size() < IMG_HEADER_LEN + IMG_SIG_LEN)
    return 1;
  double mb = img.size() / 1048576.0;
  // Collects a result from each run, so that the compiler cannot drop the timed work as unused.
  int sink = 0;
  double full = best(n, [&] { sink += imgVerify(img.data(), img.size(), pk, model, nullptr); });
  double hash = best(n, [&] {
    uint8_t d[IMG_DIGEST_LEN];
    crypto_hash_sha256(d, img.data() + IMG_HEADER_LEN, img.size() - IMG_HEADER_LEN - IMG_SIG_LEN);
    sink += d[0];
  });
  size_t signedLen = img.size() - IMG_SIG_LEN;
  double sig = best(n,
                    [&] { sink += crypto_sign_verify_detached(img.data() + signedLen, img.data(), signedLen, pk); });
  // A refused image makes imgVerify return early, so its time would say nothing; the figures are
  // printed only for a valid one. Testing sink here makes its value count.
  if (imgVerify(img.data(), img.size(), pk, model, nullptr) != IMG_OK || sink == -1) {
    fprintf(stderr, "orvimg: the image does not validate\n");
    return 1;
  }
  printf("validation of a %.1f MB signed image: %.1f ms = %.0f MB/s (best of %d)\n", mb, full * 1e3, mb / full, n);
  // The parts are set against the whole: 3 ms of hashing and 7 ms of signature check beside a 10.5
  // ms validation print as 95 %.
  printf("  its parts alone: SHA-256 of the payload %.1f ms (%.0f MB/s), Ed25519 check %.1f ms (%.0f MB/s); "
         "sum %.1f ms = the limit, validation at %.0f %% of it\n",
         hash * 1e3, mb / hash, sig * 1e3, mb / sig, (hash + sig) * 1e3, 100 * (hash + sig) / full);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  // Done once up front, because keygen and bench call libsodium directly.
  if (sodium_init() < 0)
    return 1;
  // With no argument cmd stays empty, matches no command and ends in usage, as does a known
  // command with the wrong number of arguments.
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 4)
    return keygen(argv[2], argv[3]);
  if (cmd == "make" && argc == 9)
    return make(argv + 2);
  if (cmd == "verify" && argc == 5)
    return verify(argv[2], argv[3], argv[4]);
  if (cmd == "show" && argc == 3)
    return show(argv[2]);
  if (cmd == "bench" && argc == 6)
    return bench(argv[2], argv[3], argv[4], atoi(argv[5]) > 0 ? atoi(argv[5]) : 3);
  if (cmd == "flash" && argc == 4)
    return flash(argv[2], argv[3]);
  return usage();
}
