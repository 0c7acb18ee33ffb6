// What a path given to the reader may reach: exactly the one regular file,
// read by a movie demuxer, and nothing that file names.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "media/MediaTestSupport.h"
#include "platform/media/read/InputFile.h"
#include "platform/media/read/MovieReader.h"

namespace mh::media {
namespace {

using test::Ffmpeg;
using test::TempDir;

const char* kPicture = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6";

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Text files that name other local files which are good movies: a demuxer that
// follows them would open and read those. Each must fail to open.
struct NamingFile {
  const char* name;
  const char* file;  // what the host asks to open
  const char* text;  // its contents; empty: a copy of the first image
};

const NamingFile kNamingFiles[] = {
    {"HlsPlaylistNamedMov", "list.mov",
     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
     "#EXTINF:1.0,\ngood.ts\n#EXT-X-ENDLIST\n"},
    {"DashManifest", "manifest.mpd",
     "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
     "mediaPresentationDuration=\"PT0.2S\" minBufferTime=\"PT1S\" "
     "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
     "mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"100000\" width=\"64\" "
     "height=\"48\" codecs=\"avc1\"><BaseURL>good.mp4</BaseURL></Representation></AdaptationSet>"
     "</Period></MPD>\n"},
    {"ConcatScriptNamedMov", "script.mov", "ffconcat version 1.0\nfile good.mp4\nfile good.ts\n"},
    {"ImagePatternBesideImages", "img%03d.png", ""},
};

class NamingFileTest : public ::testing::TestWithParam<NamingFile> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Ffmpeg(std::string(kPicture) + " -c:v mpeg2video -f mpegts", dir_.File("good.ts")));
    ASSERT_TRUE(Ffmpeg(std::string(kPicture) + " -c:v libx264", dir_.File("good.mp4")));
    ASSERT_TRUE(Ffmpeg(std::string(kPicture), dir_.File("img%03d.png")));
    const NamingFile& f = GetParam();
    path_ = dir_.File(f.file);
    if (f.text[0]) WriteText(path_, f.text);
    else std::filesystem::copy_file(dir_.File("img001.png"), path_);
  }
  TempDir dir_;
  std::string path_;
};

TEST_P(NamingFileTest, IsNotOpened) {
  FormatContextPtr format;
  const int status = OpenMovieInput(path_, InputOptions{}, &format);
  EXPECT_LT(status, 0) << "opened as " << (format ? format->iformat->name : "?");
  EXPECT_FALSE(format);
  int readerStatus = 0;
  EXPECT_FALSE(MovieReader::Open(path_, &readerStatus));
  EXPECT_LT(readerStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, NamingFileTest, ::testing::ValuesIn(kNamingFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputFile, EveryFurtherOpenADemuxerAsksForIsRefused) {
  TempDir dir;
  const std::string movie = dir.File("m.mov");
  const std::string other = dir.File("other.mov");
  ASSERT_TRUE(Ffmpeg(std::string(kPicture) + " -c:v mjpeg", movie));
  std::filesystem::copy_file(movie, other);
  FormatContextPtr format;
  ASSERT_EQ(OpenMovieInput(movie, InputOptions{}, &format), 0);
  ASSERT_TRUE(format->io_open);
  for (const std::string& url : {other, "file:" + other, movie}) {
    AVIOContext* nested = nullptr;
    EXPECT_LT(format->io_open(format.get(), &nested, url.c_str(), AVIO_FLAG_READ, nullptr), 0)
        << url;
    EXPECT_EQ(nested, nullptr) << url;
  }
}

// The descriptor the context reads is the file that was opened: replacing the
// path afterwards changes nothing for it, and it is the box reader's source.
TEST(InputFile, TheOpenedFileIsReadThroughItsDescriptor) {
  TempDir dir;
  const std::string path = dir.File("m.mov");
  ASSERT_TRUE(Ffmpeg(std::string(kPicture) + " -c:v mjpeg", path));
  FormatContextPtr format;
  ASSERT_EQ(OpenMovieInput(path, InputOptions{}, &format), 0);
  const int fd = MovieInputDescriptor(format.get());
  ASSERT_GE(fd, 0);
  struct stat byPath {}, byFd {};
  ASSERT_EQ(::stat(path.c_str(), &byPath), 0);
  ASSERT_EQ(::fstat(fd, &byFd), 0);
  EXPECT_EQ(byPath.st_ino, byFd.st_ino);
  EXPECT_EQ(byPath.st_dev, byFd.st_dev);

  // Another context (not made by OpenMovieInput) has none.
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
  FormatContextPtr plain(raw);
  EXPECT_EQ(MovieInputDescriptor(plain.get()), -1);
  EXPECT_EQ(MovieInputDescriptor(nullptr), -1);
}

TEST(InputFile, WhatIsNotARegularFileFailsAtOnceWithItsStatus) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.mov");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.File("folder.mov");
  std::filesystem::create_directory(folder);
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {fifo, AVERROR(ENODEV)},          // no writer: an open that waited would never return
      {folder, AVERROR(EISDIR)},
      {"/dev/null", AVERROR(ENODEV)},
      {dir.File("missing.mov"), AVERROR(ENOENT)},
      {"", AVERROR(ENOENT)},
  };
  for (const auto& c : cases) {
    FormatContextPtr format;
    EXPECT_EQ(OpenMovieInput(c.path, InputOptions{}, &format), c.status) << c.path;
    EXPECT_FALSE(format) << c.path;
  }
}

// The containers a movie comes in still open, each with the demuxer of its kind.
TEST(InputFile, MovieContainersOpen) {
  TempDir dir;
  const struct {
    const char* file;
    const char* encode;
    const char* demuxer;  // the start of libavformat's name for it
  } cases[] = {
      {"a.mov", "-c:v libx264", "mov"},
      {"a.mp4", "-c:v libx264", "mov"},
      {"a.mpg", "-c:v mpeg2video -f vob", "mpeg"},
      {"a.ts", "-c:v mpeg2video -f mpegts", "mpegts"},
      {"a.m2v", "-c:v mpeg2video -f mpeg2video", "mpegvideo"},
      {"a.264", "-c:v libx264 -f h264", "h264"},
      {"a.m4v", "-c:v mpeg4 -f m4v", "m4v"},
      {"a.avi", "-c:v mpeg4", "avi"},
      {"a.mkv", "-c:v mpeg4", "matroska"},
      {"a.webm", "-c:v libvpx-vp9", "matroska"},
      {"a.mxf", "-c:v mpeg2video", "mxf"},
      {"a.dv", "-s 720x576 -pix_fmt yuv420p -c:v dvvideo", "dv"},
      {"a.flv", "-c:v flv", "flv"},
      {"a.wmv", "-c:v wmv2", "asf"},
      {"a.ivf", "-c:v libvpx", "ivf"},
      {"a.nut", "-c:v ffv1", "nut"},
      {"a.ogv", "-c:v libtheora", "ogg"},
      {"a.y4m", "-pix_fmt yuv420p", "yuv4mpegpipe"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(c.file);
    ASSERT_TRUE(Ffmpeg(std::string(kPicture) + " " + c.encode, path)) << c.file;
    FormatContextPtr format;
    ASSERT_EQ(OpenMovieInput(path, InputOptions{}, &format), 0) << c.file;
    EXPECT_EQ(std::string_view(format->iformat->name).substr(0, std::strlen(c.demuxer)), c.demuxer)
        << c.file << " read as " << format->iformat->name;
    EXPECT_GE(av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0), 0)
        << c.file;
  }
}

}  // namespace
}  // namespace mh::media
