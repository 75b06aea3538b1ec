// A compact byte encoding of the one-pass tallies, for moving them between processes in pieces.
//
// Whole numbers are LEB128 varints (zigzag where they may be negative), so counts that fit 32
// bits take at most five bytes and small ones one; only cells that hold something are written,
// so zero cells cost nothing. Readers check every length, id and count against what they may be
// before anything uses it, and refuse a buffer that breaks any of these with MalformedCounts: a
// truncated or corrupted buffer never reads past its end, never makes an id out of range and never
// yields a negative count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vk/native/partition_counts.h"

namespace vk::native {

class MalformedCounts : public std::runtime_error {
 public:
  MalformedCounts() : std::runtime_error("malformed counts") {}
};

class CountsWriter {
 public:
  void Varint(uint64_t value);
  void Signed(int64_t value);
  void Double(double value);
  // Its length, then the bytes.
  void Bytes(std::span<const uint8_t> bytes);
  void Fixed64(uint64_t value);
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t>& mutable_bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

class CountsReader {
 public:
  explicit CountsReader(std::span<const uint8_t> in) : in_(in) {}
  uint64_t Varint();
  int64_t Signed();
  double Double();
  std::span<const uint8_t> Bytes();
  uint64_t Fixed64();
  // A count: 0 .. INT64_MAX.
  int64_t Count();
  // A number below `limit`.
  uint64_t Below(uint64_t limit);
  bool done() const { return at_ == in_.size(); }
  std::size_t remaining() const { return in_.size() - at_; }
  // Refuses what is left over after the last field.
  void ExpectDone() const;

 private:
  std::span<const uint8_t> Take(std::size_t size);
  std::span<const uint8_t> in_;
  std::size_t at_ = 0;
};

// 64-bit FNV-1a of `text`: what identifies the columns and bounds a tally was made for.
uint64_t Fingerprint(std::string_view text);

// Each tally's encoding. Readers take the number of category ids of the columns involved and
// refuse any id at or past it.
void WriteBucketTally(CountsWriter& out, const BucketTally& tally);
BucketTally ReadBucketTally(CountsReader& in);

void WriteFirstSeen(CountsWriter& out, const FirstSeen& first);
FirstSeen ReadFirstSeen(CountsReader& in, std::size_t ids);

void WriteCategoryBucketTally(CountsWriter& out, const CategoryBucketTally& tally);
CategoryBucketTally ReadCategoryBucketTally(CountsReader& in, std::size_t ids);

void WritePairTally(CountsWriter& out, const PairTally& tally);
PairTally ReadPairTally(CountsReader& in, std::size_t source_ids, std::size_t target_ids);

}  // namespace vk::native
