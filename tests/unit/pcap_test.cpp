// Capture files: header and record bytes, and the file's life.
#include "virtualnet/capture/pcap.hpp"

#include "pkg/logging/log.hpp"
#include "virtualnet/capture/recorder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

using namespace vexlo::capture;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes, with no text-mode translation.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PcapHeader, RawIpWithZoneOffset) {
  // The third field is the zone offset in seconds, positive here and negative in the next test.
  // The header is compared byte for byte.
  const auto bytes = encode_file_header({LinkType::raw_ip, 0xffffffff, 3600});
  const Bytes expected{0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0x10, 0x0e, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x65, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
}

TEST(PcapHeader, EthernetWestOfUtc) {
  const auto bytes = encode_file_header({LinkType::ethernet, 65536, -18000});
  const Bytes expected{0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0xb0, 0xb9, 0xff, 0xff,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
}

TEST(PcapRecord, SplitsTimeAndCutsAtSnaplen) {
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  // 1514 is under the snaplen, so the captured and original lengths come out equal.
  const auto whole = encode_record_header(when, 1514, 0xffffffff);
  const Bytes expected{0x00, 0xf1, 0x53, 0x65, 0x40, 0xe2, 0x01, 0x00,
                       0xea, 0x05, 0x00, 0x00, 0xea, 0x05, 0x00, 0x00};
  EXPECT_EQ(Bytes(whole.begin(), whole.end()), expected);
  // With 70000 over a snaplen of 65536, only the two length fields are compared. The captured
  // length is cut to the snaplen while the original keeps 70000.
  const auto cut = encode_record_header(when, 70000, 65536);
  EXPECT_EQ(Bytes(cut.begin() + 8, cut.end()),
            (Bytes{0x00, 0x00, 0x01, 0x00, 0x70, 0x11, 0x01, 0x00}));
}

class PcapFile : public testing::Test {
protected:
  // The process id in the name keeps concurrent test runs from sharing one file.
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("vexlo-pcap-" + std::to_string(::getpid()) + ".pcap");
  void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(PcapFile, RecordsLandAtOnceAndWhole) {
  auto writer = PcapWriter::create(path_.string());
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  ASSERT_TRUE(writer->write_header({LinkType::ethernet, 65536, 0}).ok());
  Bytes frame(1514);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(writer->write_record(std::chrono::system_clock::now(), frame).ok());
  // Still open, yet everything is already in the file.
  const Bytes file = read_file(path_);
  // A 24-byte file header plus a 16-byte record header puts the frame at offset 40. The file is
  // read while the writer is still open, so each write must already be flushed.
  ASSERT_EQ(file.size(), 24u + 16u + 1514u);
  EXPECT_EQ(Bytes(file.begin() + 40, file.end()), frame);
}

TEST_F(PcapFile, SecondStartEmptiesTheFile) {
  {
    std::ofstream old(path_, std::ios::binary);
    // Old contents that create must discard before any header is written.
    old << "an older capture with some bytes";
  }
  auto writer = PcapWriter::create(path_.string());
  ASSERT_TRUE(writer.ok());
  // create truncates the file immediately, even before the header.
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
  ASSERT_TRUE(writer->write_header({}).ok());
  EXPECT_EQ(std::filesystem::file_size(path_), 24u);
}

TEST(PcapWriterErrors, ReportTheSystemsReason) {
  const auto created = PcapWriter::create("/nonexistent-dir/x.pcap");
  ASSERT_FALSE(created.ok());
  // The error text is the system's own message for the failed open.
  EXPECT_EQ(created.error().text(), "No such file or directory");
}

TEST(PcapWriterErrors, DeviceNodesAreWrittenNotReplaced) {
  // Only a regular file is deleted and made anew; /dev/full stays a device,
  // and writing to it fails with the system's reason.
  auto writer = PcapWriter::create("/dev/full");
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  const auto written = writer->write_header({});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "No space left on device");
}

TEST(PacketRecorder, AWriteFailureStopsCapturingWithOneErrorLine) {
  auto writer = vexlo::capture::PcapWriter::create("/dev/full");
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  std::ostringstream log;
  vexlo::logging::set_output(&log);
  vexlo::capture::PacketRecorder recorder(std::move(writer.value()));
  const std::vector<std::uint8_t> frame(60, 0);
  // stderr is captured to check that the recorder prints nothing there.
  testing::internal::CaptureStderr();
  recorder.record(vexlo::capture::Direction::recv, frame);
  // The first record fails to write, which stops the recorder. The second record must then be
  // ignored, not retried or reported again.
  recorder.record(vexlo::capture::Direction::send, frame);
  const std::string trace = testing::internal::GetCapturedStderr();
  // The stream is detached before log goes out of scope.
  vexlo::logging::set_output(nullptr);

  EXPECT_FALSE(recorder.active());
  EXPECT_EQ(trace, ""); // nothing traced that the file does not hold
  const std::string lines = log.str();
  EXPECT_NE(lines.find("level=error"), std::string::npos) << lines;
  // find and rfind agree only when the phrase occurs at most once, so the second record added no
  // further line.
  EXPECT_EQ(lines.find("capture stopped"), lines.rfind("capture stopped")) << lines;
  EXPECT_NE(lines.find("No space left on device"), std::string::npos) << lines;
}

} // namespace
