#include "imaging/jpeg_eighth.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "imaging/exif_edit.hpp"
#include "imaging/image_io.hpp"

namespace lumidrel::imaging {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw ImageDecodeError("JPEG: " + why); }

// Bits looked up at once when decoding a Huffman code; longer codes (rare:
// encoders give the frequent symbols short codes) take the slow path.
constexpr int FAST_BITS = 10;
// Bits looked up at once to skip several AC coefficients in one step.
constexpr int MULTI_BITS = 13;
// A decoder stops at the first block that starts more than GUARD_BYTES past
// the end of the coded data (damaged data may read on into the zeros that
// follow it). A block takes at most 64 symbols of 31 bits (248 bytes) and the
// bit reader loads 8 bytes ahead, so this many zeros follow the data.
constexpr std::size_t GUARD_BYTES = 256;
constexpr std::size_t CODED_PADDING = JPEG_EIGHTH_ROOM;
static_assert(CODED_PADDING >= GUARD_BYTES + 248 + 16);

struct Huffman {
  bool defined = false;
  std::array<std::uint8_t, 256> values{};
  std::array<int, 17> maxcode{};  // by code length; −1 when no code has that length
  std::array<int, 17> valptr{};
  std::array<int, 17> mincode{};
  // Indexed by the next FAST_BITS bits; 0 when the code is longer. DC
  // tables hold code length | size << 5. AC tables hold the bits a
  // coefficient takes whole (code and value) | how far it moves along the
  // block << 6, 0 for end of block: the value itself is never needed.
  std::array<std::uint16_t, 1 << FAST_BITS> fast{};
  // AC tables only, indexed by the next MULTI_BITS bits: as many
  // coefficients as have their codes in those bits, up to an end of block.
  // Their bits (codes and values) | how far they move along the block << 5 |
  // 0x8000 when they end it; 0 when not even one code fits. The chain of dependent look-ups is what limits a
  // Huffman decoder, so taking two or three short coefficients per look-up
  // is most of this reader's speed.
  std::array<std::uint16_t, 1 << MULTI_BITS> multi{};
};

// The symbol whose code starts the MULTI_BITS-bit `window` and lies within
// its first `left` bits, as symbol | code length << 8; −1 when there is none.
// `short_codes` holds the same for codes of up to FAST_BITS bits, by their
// first FAST_BITS bits (0 for longer codes); longer ones are searched for.
int code_in_window(const Huffman& h, const std::array<std::uint16_t, 1 << FAST_BITS>& short_codes, unsigned window,
                   int left) {
  const std::uint16_t known = short_codes[window >> (MULTI_BITS - FAST_BITS)];
  if (known != 0) return (known >> 8) <= left ? known : -1;
  for (int len = FAST_BITS + 1; len <= std::min(left, 16); ++len) {
    const auto code = static_cast<int>(window >> (MULTI_BITS - len));
    if (h.maxcode[len] >= 0 && code >= h.mincode[len] && code <= h.maxcode[len])
      return h.values[static_cast<std::size_t>(h.valptr[len] + code - h.mincode[len])] | (len << 8);
  }
  return -1;
}

void build_huffman(Huffman& h, const std::uint8_t* counts, const std::uint8_t* values, int total, bool ac) {
  h = Huffman{};
  std::copy(values, values + total, h.values.begin());
  std::array<std::uint16_t, 1 << FAST_BITS> short_codes{};  // symbol | length << 8
  int code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    const int n = counts[len - 1];
    h.valptr[len] = k;
    h.mincode[len] = code;
    h.maxcode[len] = n > 0 ? code + n - 1 : -1;
    for (int i = 0; i < n; ++i, ++k, ++code) {
      // The codes of each length must fit in it, the all-ones code excepted.
      if (code + 1 >= (1 << len)) refuse("bad Huffman table");
      if (len > FAST_BITS) continue;
      const int symbol = h.values[static_cast<std::size_t>(k)];
      std::uint16_t entry = 0;
      if (!ac) {
        entry = static_cast<std::uint16_t>(len | (symbol << 5));
      } else {
        const int run = symbol >> 4;
        const int size = symbol & 15;
        // A size of 0 is end of block, or 16 zeros (run 15).
        const int advance = size == 0 ? (run == 15 ? 16 : 0) : run + 1;
        entry = static_cast<std::uint16_t>((len + size) | (advance << 6));
      }
      const int shift = FAST_BITS - len;
      for (int fill = code << shift; fill < (code + 1) << shift; ++fill) {
        h.fast[static_cast<std::size_t>(fill)] = entry;
        short_codes[static_cast<std::size_t>(fill)] = static_cast<std::uint16_t>(symbol | (len << 8));
      }
    }
    code <<= 1;
  }
  if (ac) {
    // Only the codes have to lie inside the window: the value bits after
    // each are skipped unseen, so the last coefficient's may reach past it
    // (at most 13 + 15 bits in all, well within what a refill leaves).
    for (int window = 0; window < (1 << MULTI_BITS); ++window) {
      int used = 0;
      int advance = 0;
      bool ends = false;
      while (used < MULTI_BITS) {
        const int left = MULTI_BITS - used;
        const auto rest = static_cast<unsigned>(window << used) & ((1u << MULTI_BITS) - 1);  // zeros past the window
        const int symbol = code_in_window(h, short_codes, rest, left);
        if (symbol < 0) break;
        const int run = (symbol & 0xFF) >> 4;
        const int size = symbol & 15;
        const int step = size == 0 ? (run == 15 ? 16 : 0) : run + 1;
        if (advance + step > 63) break;
        used += (symbol >> 8) + size;
        advance += step;
        if (step == 0) {
          ends = true;
          break;
        }
      }
      h.multi[static_cast<std::size_t>(window)] =
          used == 0 ? 0 : static_cast<std::uint16_t>(used | (advance << 5) | (ends ? 0x8000 : 0));
    }
  }
  h.defined = true;
}

// Reads the de-stuffed coded data most significant bit first, keeping 56 to
// 63 bits at hand after a refill.
class BitReader {
 public:
  explicit BitReader(const unsigned char* at) : p_(at) {}

  void refill() {
    std::uint64_t next = 0;
    std::memcpy(&next, p_, 8);
    bits_ |= __builtin_bswap64(next) >> count_;
    p_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  void ensure(int n) {
    if (count_ < n) refill();
  }
  // Refilling whether or not it is needed costs less than the branch,
  // whose pattern follows the data and is mispredicted often.
  void top_up() { refill(); }
  std::uint32_t peek(int n) const { return static_cast<std::uint32_t>(bits_ >> (64 - n)); }
  void drop(int n) {
    bits_ <<= n;
    count_ -= n;
  }
  // n bits as a signed coefficient (JPEG's "extend"); n in 0..16.
  int take_signed(int n) {
    // Without a branch on n == 0, which is common and unpredictable.
    const auto v = static_cast<int>((bits_ >> 1) >> (63 - n));
    drop(n);
    return v < ((1 << n) >> 1) ? v - (1 << n) + 1 : v;
  }
  const unsigned char* position() const { return p_; }
  // Bits taken since `start`.
  std::uint64_t consumed(const unsigned char* start) const {
    return static_cast<std::uint64_t>(p_ - start) * 8 - static_cast<std::uint64_t>(count_);
  }

 private:
  const unsigned char* p_;
  std::uint64_t bits_ = 0;
  int count_ = 0;
};

// A code longer than FAST_BITS, from the next 16 bits: the canonical search
// by length. Returns the symbol | the code's length << 8; an invalid code is
// refused. Takes and gives plain values so the bit reader's state stays in
// registers.
int decode_slow(std::uint32_t word, const Huffman& h) {
  for (int len = FAST_BITS + 1; len <= 16; ++len) {
    const auto code = static_cast<int>(word >> (16 - len));
    if (h.maxcode[len] >= 0 && code <= h.maxcode[len] && code >= h.mincode[len])
      return h.values[static_cast<std::size_t>(h.valptr[len] + code - h.mincode[len])] | (len << 8);
  }
  refuse("bad Huffman code");
}

struct Component {
  int id = 0;
  int h = 1;
  int v = 1;
  int quant = 0;
  int dc_table = 0;
  int ac_table = 0;
  // The DC coefficients, one per block, blocks_w × blocks_h.
  int blocks_w = 0;
  int blocks_h = 0;
  std::vector<std::int16_t> dc;
};

// Decodes one block: returns its DC difference and skips the rest.
[[gnu::always_inline]] inline int decode_block(BitReader& bits, const Huffman& dc, const Huffman& ac) {
  bits.top_up();
  int size = 0;
  if (const std::uint16_t entry = dc.fast[bits.peek(FAST_BITS)]; entry != 0) {
    bits.drop(entry & 31);
    size = entry >> 5;
  } else {
    const int found = decode_slow(bits.peek(16), dc);
    bits.drop(found >> 8);
    size = found & 0xFF;
  }
  // 8-bit samples give DC differences of at most 11 bits.
  if (size > 11) refuse("bad DC coefficient");
  const int difference = bits.take_signed(size);

  for (int k = 1; k < 64;) {
    bits.top_up();
    // Several coefficients at once, unless they could run past the block's
    // end (the block then ends exactly at 64 and what follows is the next
    // block's DC).
    const std::uint16_t several = ac.multi[bits.peek(MULTI_BITS)];
    const int moved = (several >> 5) & 63;
    if (several != 0 && k + moved <= 63) {
      bits.drop(several & 31);
      if ((several & 0x8000) != 0) break;
      k += moved;
      continue;
    }
    const std::uint16_t entry = ac.fast[bits.peek(FAST_BITS)];
    if (entry != 0) {
      bits.drop(entry & 63);
      const int advance = entry >> 6;
      if (advance == 0) break;
      k += advance;
      continue;
    }
    const int found = decode_slow(bits.peek(16), ac);
    bits.drop(found >> 8);
    const int symbol = found & 0xFF;
    const int run = symbol >> 4;
    const int size_bits = symbol & 15;
    bits.ensure(16);
    bits.drop(size_bits);
    if (size_bits == 0) {
      if (run != 15) break;
      k += 16;
    } else {
      k += run + 1;
    }
  }
  return difference;
}

// Adds a DC difference to its component's prediction, wrapping as libjpeg's
// int would without its undefined overflow.
inline int predict(int& predictor, int difference) {
  predictor = static_cast<int>(static_cast<std::uint32_t>(predictor) + static_cast<std::uint32_t>(difference));
  return predictor;
}

// One block of an MCU: its tables, its component and where its DC goes.
struct BlockSlot {
  const Huffman* dc;
  const Huffman* ac;
  int component;
  std::int16_t* plane;
  std::size_t stride;
  int dx;  // its place within the MCU, in blocks
  int dy;
  int mcu_w;  // the component's blocks per MCU
  int mcu_h;
};

// The DC coefficient of a block of an MCU.
inline std::int16_t& dc_of(const BlockSlot& slot, int mcus_x, std::int64_t mcu) {
  const auto mx = static_cast<std::size_t>(mcu % mcus_x);
  const auto my = static_cast<std::size_t>(mcu / mcus_x);
  return slot.plane[(my * static_cast<std::size_t>(slot.mcu_h) + static_cast<std::size_t>(slot.dy)) * slot.stride +
                    mx * static_cast<std::size_t>(slot.mcu_w) + static_cast<std::size_t>(slot.dx)];
}

// Decodes MCUs [first, last) from one restart interval's data, which starts
// byte-aligned with the DC predictions at 0. Returns the bits it took; the
// state is kept in locals, so it stays in registers.
[[gnu::noinline]] std::uint64_t decode_interval(const unsigned char* start, const unsigned char* guard,
                                                const std::vector<BlockSlot>& slots, int mcus_x, std::int64_t first,
                                                std::int64_t last) {
  BitReader bits(start);
  std::array<int, 4> predictors{};
  for (std::int64_t mcu = first; mcu < last; ++mcu) {
    for (const BlockSlot& slot : slots) {
      const int difference = decode_block(bits, *slot.dc, *slot.ac);
      dc_of(slot, mcus_x, mcu) =
          static_cast<std::int16_t>(predict(predictors[static_cast<std::size_t>(slot.component)], difference));
      // Damaged data may read on into the padding, never past it.
      if (bits.position() > guard) refuse("image data ends early");
    }
  }
  return bits.consumed(start);
}

// ---- two decoders on one stream ------------------------------------------------------
// Huffman-coded data can only be read from its start, but a decoder started
// anywhere soon falls into step with the true reading: after a few wrong
// symbols its code boundaries meet the real ones, and then, after a few
// blocks read as the wrong block of an MCU, its block boundaries too. So a
// second thread starts halfway, guessing that a block starts there, and logs
// where its first blocks start. The first thread reads from the start; when
// one of its blocks starts at a bit where the second's did, as the same block
// of an MCU, everything after that is read alike, and the second thread's
// reading takes over from there. Only DC differences are kept, so the DC
// predictions carry over by addition. When they never meet, the first thread
// reads on alone: the result never depends on the guess.

// Blocks whose starts the second decoder logs.
constexpr std::size_t SPECULATION_LOG = 16384;
// Coded data below this is read by one thread: a thread's start costs more.
constexpr std::size_t PARALLEL_MIN_BYTES = 256 * 1024;

struct Speculation {
  std::size_t start_byte = 0;
  // The bit each logged block starts at and which block of the MCU it was
  // read as; written before `logged` counts them.
  std::vector<std::uint64_t> log_bits = std::vector<std::uint64_t>(SPECULATION_LOG);
  std::vector<std::uint8_t> log_slots = std::vector<std::uint8_t>(SPECULATION_LOG);
  std::atomic<std::size_t> logged{0};
  std::vector<std::int16_t> differences;  // of every block read, in order (at most 11 bits)
  // The first block that could not be read whole (an invalid code, or data
  // that ended inside it); past it nothing was read.
  std::size_t broken_at = SIZE_MAX;
  // Set when its reading is of no more use.
  std::atomic<bool> cancelled{false};
};

// Reads blocks from `s.start_byte` to the end of the data into
// s.differences, logging where the first ones start; returns how many it read.
std::size_t speculate_blocks(const unsigned char* data, std::size_t data_bytes, const unsigned char* guard,
                             const std::vector<BlockSlot>& slots, Speculation& s) {
  const unsigned char* start = data + s.start_byte;
  BitReader bits(start);
  const std::uint64_t base = static_cast<std::uint64_t>(s.start_byte) * 8;
  const std::uint64_t end = static_cast<std::uint64_t>(data_bytes) * 8;
  std::vector<std::int16_t>& out = s.differences;
  std::size_t n = 0;
  std::size_t slot = 0;
  try {
    for (;; ++n) {
      const std::uint64_t at = base + bits.consumed(start);
      if (at >= end) return n;
      if (n < SPECULATION_LOG) {
        s.log_bits[n] = at;
        s.log_slots[n] = static_cast<std::uint8_t>(slot);
        s.logged.store(n + 1, std::memory_order_release);
      } else if (n % 4096 == 0 && s.cancelled.load(std::memory_order_relaxed)) {
        return n;
      }
      if (n == out.size()) out.resize(out.size() + out.size() / 2 + 1024);
      out[n] = static_cast<std::int16_t>(decode_block(bits, *slots[slot].dc, *slots[slot].ac));
      if (bits.position() > guard || base + bits.consumed(start) > end) {
        s.broken_at = n;
        return n + 1;
      }
      if (++slot == slots.size()) slot = 0;
    }
  } catch (const ImageDecodeError&) {
    s.broken_at = n;
    return n;
  }
}

void speculate(const unsigned char* data, std::size_t data_bytes, const unsigned char* guard,
               const std::vector<BlockSlot>& slots, Speculation& s) {
  s.differences.resize(speculate_blocks(data, data_bytes, guard, slots, s));
}

// Where the first decoder met the second: the index of the block in the
// whole scan, and in the second's reading.
struct Meeting {
  std::int64_t block = 0;
  std::size_t speculated = 0;
};

// Decodes one interval of MCUs [0, total) from its start until it meets the
// speculation; the DC predictions at the meeting are left in `predictors`.
// Decodes it all, checking that the data did not run short, when it never
// meets it.
[[gnu::noinline]] std::optional<Meeting> decode_to_meeting(const unsigned char* start, std::size_t data_bytes,
                                                           const unsigned char* guard,
                                                           const std::vector<BlockSlot>& slots, int mcus_x,
                                                           std::int64_t total, Speculation& s,
                                                           std::array<int, 4>& predictors) {
  BitReader bits(start);
  const std::uint64_t watch_from = static_cast<std::uint64_t>(s.start_byte) * 8;
  std::size_t next = 0;
  bool watching = true;
  for (std::int64_t mcu = 0; mcu < total; ++mcu) {
    for (std::size_t si = 0; si < slots.size(); ++si) {
      if (watching) {
        const std::uint64_t at = bits.consumed(start);
        if (at >= watch_from) {
          const std::size_t logged = s.logged.load(std::memory_order_acquire);
          while (next < logged && s.log_bits[next] < at) ++next;
          if (next < logged && s.log_bits[next] == at && s.log_slots[next] == si)
            return Meeting{mcu * static_cast<std::int64_t>(slots.size()) + static_cast<std::int64_t>(si), next};
          watching = next < SPECULATION_LOG;
        }
      }
      const BlockSlot& slot = slots[si];
      const int difference = decode_block(bits, *slot.dc, *slot.ac);
      dc_of(slot, mcus_x, mcu) =
          static_cast<std::int16_t>(predict(predictors[static_cast<std::size_t>(slot.component)], difference));
      if (bits.position() > guard) refuse("image data ends early");
    }
  }
  if (bits.consumed(start) > static_cast<std::uint64_t>(data_bytes) * 8) refuse("image data ends early");
  return std::nullopt;
}

// Decodes one interval of MCUs [0, total) on two threads (see above).
void decode_interval_in_two(const unsigned char* data, std::size_t data_bytes, const unsigned char* guard,
                            const std::vector<BlockSlot>& slots, int mcus_x, std::int64_t total) {
  Speculation s;
  s.start_byte = data_bytes / 2;
  // Room for a little more than half the blocks: it grows if the later
  // half holds more.
  s.differences.resize(static_cast<std::size_t>(total) * slots.size() * 5 / 8 + SPECULATION_LOG);
  std::array<int, 4> predictors{};
  std::optional<Meeting> met;
  {
    std::thread second;
    try {
      second = std::thread([&] { speculate(data, data_bytes, guard, slots, s); });
    } catch (const std::system_error&) {
      // No thread to be had: with nothing logged, the first reads it all.
    }
    // Joined however this scope ends, at once when its work is not wanted.
    struct Join {
      std::thread& thread;
      Speculation& s;
      bool wanted = false;
      ~Join() {
        if (!wanted) s.cancelled.store(true, std::memory_order_relaxed);
        if (thread.joinable()) thread.join();
      }
    } join{second, s};
    met = decode_to_meeting(data, data_bytes, guard, slots, mcus_x, total, s, predictors);
    join.wanted = met.has_value();
  }
  if (!met) return;
  const std::int64_t blocks = total * static_cast<std::int64_t>(slots.size());
  const auto remaining = static_cast<std::size_t>(blocks - met->block);
  // What the second thread could not read is what the first would have
  // refused, unless it lies past the image's last block.
  if (s.broken_at < met->speculated + remaining || s.differences.size() < met->speculated + remaining)
    refuse("image data ends early or is damaged");
  const std::int16_t* difference = s.differences.data() + met->speculated;
  const auto per_mcu = static_cast<std::int64_t>(slots.size());
  std::size_t si = static_cast<std::size_t>(met->block % per_mcu);
  for (std::int64_t mcu = met->block / per_mcu; mcu < total; ++mcu, si = 0) {
    for (; si < slots.size(); ++si) {
      const BlockSlot& slot = slots[si];
      dc_of(slot, mcus_x, mcu) =
          static_cast<std::int16_t>(predict(predictors[static_cast<std::size_t>(slot.component)], *difference++));
    }
  }
}

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

unsigned char clamp_sample(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

// YCbCr to RGB in libjpeg's 16-bit fixed point. Written for the vectoriser:
// the rows never overlap, and each channel is computed in a loop of its own
// before they are interleaved.
void ycc_to_rgb(const unsigned char* __restrict luma, const unsigned char* __restrict cb,
                const unsigned char* __restrict cr, std::size_t n, unsigned char* __restrict rgb) {
  constexpr int SCALE = 16;
  constexpr int HALF = 1 << (SCALE - 1);
  constexpr int CR_R = 91881;   // 1.40200
  constexpr int CB_G = -22554;  // −0.34414
  constexpr int CR_G = -46802;  // −0.71414
  constexpr int CB_B = 116130;  // 1.77200
  constexpr std::size_t CHUNK = 256;
  std::array<unsigned char, CHUNK> red{};
  std::array<unsigned char, CHUNK> green{};
  std::array<unsigned char, CHUNK> blue{};
  for (std::size_t at = 0; at < n; at += CHUNK) {
    const std::size_t m = std::min(CHUNK, n - at);
    for (std::size_t x = 0; x < m; ++x) {
      const int lum = luma[at + x];
      const int b = cb[at + x] - 128;
      const int r = cr[at + x] - 128;
      red[x] = static_cast<unsigned char>(std::min(255, std::max(0, lum + ((CR_R * r + HALF) >> SCALE))));
      green[x] = static_cast<unsigned char>(std::min(255, std::max(0, lum + ((CB_G * b + CR_G * r + HALF) >> SCALE))));
      blue[x] = static_cast<unsigned char>(std::min(255, std::max(0, lum + ((CB_B * b + HALF) >> SCALE))));
    }
    unsigned char* out = rgb + 3 * at;
    for (std::size_t x = 0; x < m; ++x) {
      out[3 * x] = red[x];
      out[3 * x + 1] = green[x];
      out[3 * x + 2] = blue[x];
    }
  }
}

// A DC coefficient as the pixel libjpeg's 1×1 inverse transform makes of it.
unsigned char dc_sample(int dc, int quant) { return clamp_sample(((dc * quant + 4) >> 3) + 128); }

}  // namespace

std::optional<JpegEighth> decode_jpeg_eighth(std::string_view bytes, std::int64_t max_pixels,
                                             const JpegSizeCheck& wanted, int threads) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes.size() + JPEG_EIGHTH_ROOM]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return decode_jpeg_eighth_in_place(buffer.get(), bytes.size(), max_pixels, wanted, threads);
}

std::optional<JpegEighth> decode_jpeg_eighth_in_place(unsigned char* data, std::size_t n, std::int64_t max_pixels,
                                                      const JpegSizeCheck& wanted, int threads) {
  if (n < 4 || data[0] != 0xFF || data[1] != 0xD8) refuse("not a JPEG file");

  std::array<Huffman, 4> dc_tables;
  std::array<Huffman, 4> ac_tables;
  std::array<int, 4> quant_dc{};
  std::array<bool, 4> quant_defined{};
  std::vector<Component> components;
  int width = 0;
  int height = 0;
  int restart_interval = 0;
  int orientation = 1;
  bool frame_seen = false;
  bool adobe_rgb = false;

  std::size_t pos = 2;
  std::size_t scan_start = 0;
  while (scan_start == 0) {
    // A marker: 0xFF, any fill bytes of 0xFF, then its code.
    if (pos >= n || data[pos] != 0xFF) refuse("bad marker");
    while (pos < n && data[pos] == 0xFF) ++pos;
    if (pos >= n) refuse("truncated file");
    const unsigned marker = data[pos++];
    if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0x00)
      refuse("unexpected marker before the image data");
    if (n - pos < 2) refuse("truncated file");
    const std::size_t length = be16(data + pos);
    if (length < 2 || length > n - pos) refuse("truncated segment");
    const unsigned char* seg = data + pos + 2;
    const std::size_t seg_len = length - 2;
    pos += length;

    switch (marker) {
      case 0xC0:    // baseline
      case 0xC1: {  // extended sequential, Huffman coded
        if (frame_seen || seg_len < 6) refuse("bad frame header");
        frame_seen = true;
        if (seg[0] != 8) return std::nullopt;  // 12-bit samples
        height = be16(seg + 1);
        width = be16(seg + 3);
        const int count = seg[5];
        if (seg_len != 6 + 3 * static_cast<std::size_t>(count)) refuse("bad frame header");
        // A height of 0 is declared later (DNL), which libjpeg handles.
        if (width == 0 || height == 0) return std::nullopt;
        if (static_cast<std::int64_t>(width) * height > max_pixels) throw ImageTooLargeError(width, height);
        if (count != 1 && count != 3) return std::nullopt;  // CMYK, YCCK and rarer kinds
        for (int i = 0; i < count; ++i) {
          Component c;
          c.id = seg[6 + 3 * i];
          c.h = seg[7 + 3 * i] >> 4;
          c.v = seg[7 + 3 * i] & 15;
          c.quant = seg[8 + 3 * i];
          if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3) refuse("bad frame header");
          components.push_back(c);
        }
        break;
      }
      case 0xC2:
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:  // progressive, lossless, hierarchical
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:  // arithmetic coded
        return std::nullopt;
      case 0xC4: {  // Huffman tables
        std::size_t at = 0;
        while (at < seg_len) {
          if (seg_len - at < 17) refuse("bad Huffman table");
          const unsigned kind = seg[at] >> 4;
          const unsigned slot = seg[at] & 15;
          if (kind > 1 || slot > 3) refuse("bad Huffman table");
          int total = 0;
          for (int i = 1; i <= 16; ++i) total += seg[at + static_cast<std::size_t>(i)];
          if (total > 256 || seg_len - at - 17 < static_cast<std::size_t>(total)) refuse("bad Huffman table");
          build_huffman(kind == 0 ? dc_tables[slot] : ac_tables[slot], seg + at + 1, seg + at + 17, total, kind == 1);
          at += 17 + static_cast<std::size_t>(total);
        }
        break;
      }
      case 0xDB: {  // quantisation tables: only the DC entry matters here
        std::size_t at = 0;
        while (at < seg_len) {
          const unsigned precision = seg[at] >> 4;
          const unsigned slot = seg[at] & 15;
          const std::size_t size = precision == 0 ? 64 : 128;
          if (precision > 1 || slot > 3 || seg_len - at - 1 < size) refuse("bad quantisation table");
          quant_dc[slot] = precision == 0 ? seg[at + 1] : be16(seg + at + 1);
          quant_defined[slot] = true;
          at += 1 + size;
        }
        break;
      }
      case 0xDD:  // restart interval
        if (seg_len != 2) refuse("bad restart interval");
        restart_interval = be16(seg);
        break;
      case 0xE1:  // EXIF: the orientation to show the preview in
        if (seg_len >= 6 && std::memcmp(seg, "Exif\0\0", 6) == 0 && orientation == 1) {
          const auto tag = exif_orientation(std::string_view(reinterpret_cast<const char*>(seg), seg_len));
          if (tag && *tag >= 1 && *tag <= 8) orientation = *tag;
        }
        break;
      case 0xEE:  // Adobe: its transform flag 0 means RGB (or CMYK) samples
        if (seg_len >= 12 && std::memcmp(seg, "Adobe", 5) == 0 && seg[11] == 0) adobe_rgb = true;
        break;
      case 0xDA: {  // start of scan
        if (!frame_seen) refuse("scan before the frame header");
        if (seg_len < 1) refuse("bad scan header");
        const std::size_t count = seg[0];
        if (seg_len != 4 + 2 * count) refuse("bad scan header");
        // One scan holding every component; images coded a component per
        // scan are left to the general decoder.
        if (count != components.size()) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
          const int id = seg[1 + 2 * i];
          Component& c = components[i];
          if (c.id != id) return std::nullopt;
          c.dc_table = seg[2 + 2 * i] >> 4;
          c.ac_table = seg[2 + 2 * i] & 15;
          if (c.dc_table > 3 || c.ac_table > 3 || !dc_tables[static_cast<std::size_t>(c.dc_table)].defined ||
              !ac_tables[static_cast<std::size_t>(c.ac_table)].defined ||
              !quant_defined[static_cast<std::size_t>(c.quant)])
            refuse("scan uses an undefined table");
        }
        const unsigned char* tail = seg + 1 + 2 * count;
        if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) refuse("bad scan header");
        scan_start = pos;
        break;
      }
      default:
        break;
    }
  }
  if (components.size() == 3) {
    // libjpeg reads components named R, G, B as RGB samples, as it does
    // under an Adobe marker with no transform.
    if (adobe_rgb || (components[0].id == 'R' && components[1].id == 'G' && components[2].id == 'B'))
      return std::nullopt;
  }

  // ---- MCU geometry -------------------------------------------------------------
  int h_max = 1;
  int v_max = 1;
  for (const Component& c : components) {
    h_max = std::max(h_max, c.h);
    v_max = std::max(v_max, c.v);
  }
  int blocks_per_mcu = 0;
  for (const Component& c : components) {
    if (h_max % c.h != 0 || v_max % c.v != 0) return std::nullopt;  // fractional subsampling
    blocks_per_mcu += c.h * c.v;
  }
  const bool interleaved = components.size() > 1;
  if (interleaved && blocks_per_mcu > 10) refuse("too many blocks in an MCU");
  if (!wanted(width, height)) return std::nullopt;
  const int mcus_x = interleaved ? (width + 8 * h_max - 1) / (8 * h_max) : (width + 7) / 8;
  const int mcus_y = interleaved ? (height + 8 * v_max - 1) / (8 * v_max) : (height + 7) / 8;
  for (Component& c : components) {
    c.blocks_w = interleaved ? mcus_x * c.h : mcus_x;
    c.blocks_h = interleaved ? mcus_y * c.v : mcus_y;
    c.dc.assign(static_cast<std::size_t>(c.blocks_w) * c.blocks_h, 0);
  }
  const std::int64_t total_mcus = static_cast<std::int64_t>(mcus_x) * mcus_y;
  const std::int64_t per_interval = restart_interval > 0 ? restart_interval : total_mcus;

  // ---- coded data: byte stuffing taken out, split at restart markers ------------
  // Compacted in place from the scan's start: what is written never passes
  // what is still to be read. Zeros follow it in the room after the bytes.
  unsigned char* const coded = data + scan_start;
  std::size_t coded_size = 0;
  std::vector<std::size_t> interval_ends;
  {
    std::size_t at = scan_start;
    unsigned expected_restart = 0;
    auto keep = [&](std::size_t from, std::size_t to) {
      if (coded + coded_size != data + from) std::memmove(coded + coded_size, data + from, to - from);
      coded_size += to - from;
    };
    while (at < n) {
      const void* found = std::memchr(data + at, 0xFF, n - at);
      const std::size_t ff = found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data) : n;
      keep(at, ff);
      if (ff + 1 >= n) break;  // the data ends without a closing marker
      const unsigned next = data[ff + 1];
      if (next == 0x00) {
        coded[coded_size++] = 0xFF;
        at = ff + 2;
      } else if (next == 0xFF) {
        at = ff + 1;  // fill byte ahead of a marker
      } else if (next >= 0xD0 && next <= 0xD7) {
        if (next - 0xD0 != expected_restart) refuse("restart marker out of sequence");
        expected_restart = (expected_restart + 1) & 7;
        interval_ends.push_back(coded_size);
        at = ff + 2;
      } else {
        break;  // the end of the image (or of the scan)
      }
    }
  }
  interval_ends.push_back(coded_size);
  std::memset(coded + coded_size, 0, CODED_PADDING);

  // ---- entropy decoding ----------------------------------------------------------
  std::size_t needed_intervals = static_cast<std::size_t>((total_mcus + per_interval - 1) / per_interval);
  if (interval_ends.size() < needed_intervals) refuse("image data ends early");
  // Where each block of an MCU goes, in the order the MCU codes them.
  std::vector<BlockSlot> slots;
  for (std::size_t ci = 0; ci < components.size(); ++ci) {
    Component& c = components[ci];
    const int bh = interleaved ? c.h : 1;
    const int bv = interleaved ? c.v : 1;
    for (int v = 0; v < bv; ++v) {
      for (int h = 0; h < bh; ++h) {
        slots.push_back({&dc_tables[static_cast<std::size_t>(c.dc_table)],
                         &ac_tables[static_cast<std::size_t>(c.ac_table)], static_cast<int>(ci), c.dc.data(),
                         static_cast<std::size_t>(c.blocks_w), h, v, bh, bv});
      }
    }
  }
  const unsigned char* guard = coded + interval_ends.back() + GUARD_BYTES;
  const bool two_threads =
      threads >= 2 && std::thread::hardware_concurrency() >= 2 && interval_ends.back() >= PARALLEL_MIN_BYTES;
  if (two_threads && needed_intervals == 1) {
    decode_interval_in_two(coded, interval_ends.front(), guard, slots, mcus_x, total_mcus);
    needed_intervals = 0;
  }
  std::int64_t mcu = 0;
  std::size_t interval_start = 0;
  for (std::size_t interval = 0; interval < needed_intervals; ++interval) {
    const std::size_t interval_end = interval_ends[interval];
    const std::int64_t last = std::min(total_mcus, mcu + per_interval);
    const std::uint64_t used = decode_interval(coded + interval_start, guard, slots, mcus_x, mcu, last);
    if (used > static_cast<std::uint64_t>(interval_end - interval_start) * 8) refuse("image data ends early");
    mcu = last;
    interval_start = interval_end;
  }

  // ---- pixels ------------------------------------------------------------------------
  JpegEighth out;
  out.source_width = width;
  out.source_height = height;
  // Whole blocks only, as libvips crops its loader's 1/8 scale: a last
  // partial block would weigh as much as a whole one.
  out.width = std::max(1, width / 8);
  out.height = std::max(1, height / 8);
  out.bands = components.size() == 1 ? 1 : 3;
  out.orientation = orientation;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
  const auto columns = static_cast<std::size_t>(out.width);
  // One row of a component's samples, each block's DC as the pixel
  // libjpeg's 1×1 inverse transform makes of it, repeated across the pixels
  // the block covers (as libjpeg does without "fancy" upsampling).
  std::vector<unsigned char> samples(columns);
  auto sample_row = [&](const Component& c, int y, unsigned char* row) {
    const auto per_x = static_cast<std::size_t>(h_max / c.h);
    const int per_y = v_max / c.v;
    const std::int16_t* dc = c.dc.data() + static_cast<std::size_t>(y / per_y) * c.blocks_w;
    const int quant = quant_dc[static_cast<std::size_t>(c.quant)];
    if (per_x == 1) {
      for (std::size_t x = 0; x < columns; ++x) row[x] = dc_sample(dc[x], quant);
      return;
    }
    const std::size_t blocks = (columns + per_x - 1) / per_x;
    for (std::size_t i = 0; i < blocks; ++i) samples[i] = dc_sample(dc[i], quant);
    if (per_x == 2) {
      for (std::size_t x = 0; x + 1 < columns; x += 2) row[x] = row[x + 1] = samples[x / 2];
      if (columns % 2 != 0) row[columns - 1] = samples[columns / 2];
      return;
    }
    for (std::size_t x = 0; x < columns; ++x) row[x] = samples[x / per_x];
  };
  if (out.bands == 1) {
    for (int y = 0; y < out.height; ++y)
      sample_row(components[0], y, out.pixels.data() + static_cast<std::size_t>(y) * columns);
    return out;
  }
  // YCbCr to RGB a row at a time.
  std::vector<unsigned char> luma(columns);
  std::vector<unsigned char> cb(columns);
  std::vector<unsigned char> cr(columns);
  unsigned char* dst = out.pixels.data();
  for (int y = 0; y < out.height; ++y) {
    sample_row(components[0], y, luma.data());
    // Rows of subsampled chroma serve more than one row of pixels.
    if (y % (v_max / components[1].v) == 0) sample_row(components[1], y, cb.data());
    if (y % (v_max / components[2].v) == 0) sample_row(components[2], y, cr.data());
    ycc_to_rgb(luma.data(), cb.data(), cr.data(), columns, dst);
    dst += 3 * columns;
  }
  return out;
}

}  // namespace lumidrel::imaging
