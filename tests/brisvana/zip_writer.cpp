/*
 * Builds zip archives byte by byte for the reader tests. Each add compresses one entry with the
 * library for its method, writes that entry's local header and data straight to the file, and
 * appends its central record, holding the entry's offset, to an in-memory buffer. finish then
 * writes the buffer, followed by the end records. offset_ and count_ carry state from one call to
 * the next, so every entry must be added before finish, which closes the stream. All multi-byte
 * fields go out little-endian through put16, put32 and put64.
 */
#include "brisvana/zip_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <initializer_list>
#include <stdexcept>

namespace testing_support {

namespace {

// Little-endian: 0x1234 is written as 0x34 then 0x12; only the low 16 bits of v are used.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so 0x11223344 comes out as 44 33 22 11.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Window bits of -15 ask zlib for a raw deflate stream, with no zlib header or trailer, which is
  // the form a zip entry holds.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call has to complete
  // the stream; any result short of Z_STREAM_END throws.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& data) {
  // Leaves room for output larger than the input: 20000 bytes get 20000 + 200 + 600 = 20800. On
  // return, size holds the compressed length. The arguments after it are block size 9, verbosity 0
  // and the default work factor.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  out.resize(size);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // Level 3; the whole frame ZSTD_compress returns is stored.
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
  out.resize(n);
  return out;
}

// LZMA as zip stores it: the encoder's version, the size of the properties, the properties,
// then the raw stream, which ends with its end marker.
std::string lzma(const std::string& data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma_lzma_preset");
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&z, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
  // Room for the input plus half again plus 1024 bytes, so a single LZMA_FINISH call can reach
  // LZMA_STREAM_END; any other result throws.
  std::string alone(data.size() + data.size() / 2 + 1024, '\0');
  z.next_in = reinterpret_cast<const uint8_t*>(data.data());
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<uint8_t*>(alone.data());
  z.avail_out = alone.size();
  if (lzma_code(&z, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  alone.resize(z.total_out);
  lzma_end(&z);
  // The .lzma header: 5 bytes of properties, then 8 of size, which zip does not keep.
  return std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
}

// Methods 8, 12, 14 and 93 are compressed. Any other code, 0 or an unsupported one such as 6 or
// 95, writes the data unchanged under that code, which lets the tests reach the reader's refusal
// by method number.
std::string compressed(const ZipEntrySpec& e) {
  switch (e.method) {
    case 8:
      return deflate_raw(e.data);
    case 12:
      return bzip2(e.data);
    case 14:
      return lzma(e.data);
    case 93:
      return zstd(e.data);
    default:
      return e.data;
  }
}

// The method checks come before the zip64 check, so a ZIP64 zstd entry gets 63, not 45.
uint16_t version_needed(const ZipEntrySpec& e) {
  if (e.method == 93) return 63;
  if (e.method == 12) return 46;
  if (e.method == 14) return 63;
  if (e.zip64) return 45;
  return 20;
}

constexpr uint32_t kMax32 = 0xffffffff;

// One ZIP64 extra field: id 0x0001, then 8 bytes per value. Two values make 4 + 16 = 20 bytes and
// three make 28, which are the extra lengths add writes for the local and central headers.
void put_zip64_extra(std::string& s, std::initializer_list<uint64_t> values) {
  put16(s, 0x0001);
  put16(s, static_cast<uint32_t>(8 * values.size()));
  for (uint64_t v : values) put64(s, v);
}

// The fields that the local header and the central record share, from "version needed" to the
// name's length.
void put_shared_fields(std::string& s, const ZipEntrySpec& e, uint32_t crc, uint64_t csize,
                       uint64_t usize) {
  put16(s, version_needed(e));
  put16(s, e.method == 14 ? e.flags | 2 : e.flags);  // bit 1: the LZMA stream has its end marker
  put16(s, e.method);
  put16(s, 0);       // time
  put16(s, 0x5a21);  // date: 2025-01-01
  put32(s, crc);
  // With zip64, both 32-bit size fields hold 0xffffffff, so the real sizes must come from the
  // extra field; without it they are cut to 32 bits.
  put32(s, e.zip64 ? kMax32 : static_cast<uint32_t>(csize));
  put32(s, e.zip64 ? kMax32 : static_cast<uint32_t>(usize));
  put16(s, static_cast<uint32_t>(e.name.size()));
}

}  // namespace

ZipWriter::ZipWriter(const std::filesystem::path& path)
    : out_(path, std::ios::binary | std::ios::trunc) {
  if (!out_) throw std::runtime_error("cannot create " + path.string());
}

void ZipWriter::add(const ZipEntrySpec& e) {
  const std::string data = compressed(e);
  // The CRC-32 is taken over the uncompressed data unless the spec overrides it.
  const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(e.data.data()),
            static_cast<uInt>(e.data.size()))));
  // declared_size changes only the recorded uncompressed size; csize is always the real length of
  // the bytes written.
  const uint64_t usize = e.declared_size.value_or(e.data.size());
  const uint64_t csize = data.size();

  std::string local;
  put32(local, 0x04034b50);
  put_shared_fields(local, e, crc, csize, usize);
  put16(local, e.zip64 ? 20 : 0);
  local += e.name;
  // The local extra holds the uncompressed size, then the compressed size; the central extra adds
  // the offset after them.
  if (e.zip64) put_zip64_extra(local, {usize, csize});
  out_.write(local.data(), static_cast<std::streamsize>(local.size()));
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));

  std::string& c = central_;
  put32(c, 0x02014b50);
  // The high byte 3, together with the mode in the upper 16 bits of the external attributes below,
  // is the Unix marker that unix_mode turns on; without unix_mode both stay zero in those bits.
  put16(c, e.unix_mode ? (3u << 8) | 63 : 63);
  put_shared_fields(c, e, crc, csize, usize);
  put16(c, e.zip64 ? 28 : 0);
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, e.unix_mode ? *e.unix_mode << 16 : 0);
  // offset_ still holds the position of this entry's local header, because it is only advanced
  // after the central record is built.
  put32(c, e.zip64 ? kMax32 : static_cast<uint32_t>(offset_));
  c += e.name;
  if (e.zip64) put_zip64_extra(c, {usize, csize, offset_});
  // The next entry's header starts right after this header and its data.
  offset_ += local.size() + data.size();
  ++count_;
}

void ZipWriter::finish(bool zip64_end) {
  // After every add, offset_ marks the end of the last entry's data, which is where the central
  // directory goes.
  const uint64_t cd_offset = offset_;
  std::string end = central_;
  const uint64_t cd_size = central_.size();
  if (zip64_end) {
    // The ZIP64 end record sits right after the central directory; the locator that follows it
    // points back at this offset.
    const uint64_t record_offset = cd_offset + cd_size;
    put32(end, 0x06064b50);
    // The size of the rest of the record: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44.
    put64(end, 44);
    put16(end, 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count_);
    put64(end, count_);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, record_offset);
    // Total number of disks: 1.
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // With zip64_end, the counts and the directory size and offset are saturated, so a reader must
  // take them from the ZIP64 record; without it, count_ is cut to 16 bits.
  put16(end, zip64_end ? 0xffff : static_cast<uint32_t>(count_));
  put16(end, zip64_end ? 0xffff : static_cast<uint32_t>(count_));
  put32(end, zip64_end ? kMax32 : static_cast<uint32_t>(cd_size));
  put32(end, zip64_end ? kMax32 : static_cast<uint32_t>(cd_offset));
  put16(end, 0);
  out_.write(end.data(), static_cast<std::streamsize>(end.size()));
  out_.close();
  // Errors from earlier writes stay set on the stream, so this one check after close covers the
  // whole archive.
  if (!out_) throw std::runtime_error("zip write failed");
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries,
               bool zip64_end) {
  // Entries are added in vector order, which is the index order the reader tests pass to
  // open_entry.
  ZipWriter w(path);
  for (const auto& e : entries) w.add(e);
  w.finish(zip64_end);
}

}  // namespace testing_support
