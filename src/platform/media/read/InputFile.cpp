#include "platform/media/read/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

namespace mh::media {

void QuietFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

int OpenMovieInput(const std::string& path, const InputOptions& options, FormatContextPtr* out) {
  QuietFFmpegLog();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AVERROR(errno);
  if (S_ISDIR(st.st_mode)) return AVERROR(EISDIR);
  if (!S_ISREG(st.st_mode)) return AVERROR(ENODEV);

  DictionaryPtr dict;
  DictSet(dict, "protocol_whitelist", "file");
  DictSet(dict, "enable_drefs", "0");
  DictSet(dict, "use_absolute_path", "0");
  if (!options.applyEditList) DictSet(dict, "ignore_editlist", "1");
  AVFormatContext* raw = nullptr;
  AVDictionary* opts = dict.release();
  const std::string url = "file:" + path;
  int status = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  dict.reset(opts);
  if (status < 0) return status;
  FormatContextPtr format(raw);
  if ((status = avformat_find_stream_info(format.get(), nullptr)) < 0) return status;
  *out = std::move(format);
  return 0;
}

}  // namespace mh::media
