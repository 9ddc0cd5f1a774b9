#pragma once
// The files of one sample class (one bucket, one size on disk, one sample) read side by side, block by
// block: a file is dropped as soon as its block differs from every other file's, so only true copies
// are read to the end, and each content goes through SHA-256 once however many copies share it (a
// part that splits continues from a copy of the digest state it had).
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash/probe.hpp"

namespace core::hash {

struct ClassFile {
  std::string path;  // absolute
  OnDisk sampled;    // what the sample found: the file read must still be this one, at this size
};

struct ClassDigest {
  // The SHA-256 of the file's content, set only when another file of the class (another identity) has
  // the same content.
  std::optional<std::array<unsigned char, 32>> sha256;
  std::uint64_t bytes_read = 0;
};

// More files than this are not held open side by side (descriptors and buffers): each is read and
// hashed by itself, and digests that no other file shares are dropped afterwards, with the same result.
inline constexpr std::size_t in_step_limit = 32;

// The block read from each of `files` files read side by side: 1 MiB for one or two, smaller for
// more, so that a class holds at most 2 MiB (a reader's buffer stays resident, once per thread, for
// the whole run).
std::size_t block_for(std::size_t files);

// Reads the files of one class; the result has one entry per file, in order. Names of one file (same
// identity) are read once, under the first name that opens as that file; the others read nothing.
// A name that no longer opens as the sampled file (gone, replaced, another size, not a regular file)
// or fails to read gets no digest. Buffers: at most 2 MiB per thread, held for the thread's next class.
// Thread: any; shares nothing with other calls. A set `stop` abandons the class between two blocks,
// leaving the files it had not finished without digests.
std::vector<ClassDigest> digest_class(const std::vector<ClassFile>& files, const std::atomic<bool>& stop);

// One file of a class of more than in_step_limit identities, read by itself as digest_class reads it
// (its digest set when it was read to its end, whoever shares it); nothing when it does not open as
// the sampled file. A class read in pieces this way keeps, as digest_class does, only the digests that
// two of its identities share, and reads a second name of an identity already read not at all.
std::optional<ClassDigest> digest_alone(const ClassFile& file, const std::atomic<bool>& stop);

}  // namespace core::hash
