#pragma once
// Edits the box tree of a finished QuickTime movie: what libavformat's mov
// muxer cannot write itself is added afterwards here. Two layers:
//  - MovieBox and the free functions are pure: they work on bytes in memory
//    (a movie box, a track box, a reader of file bytes) and never touch a file,
//    so they can be driven by a fuzzer;
//  - MovieBoxEditor applies them to a file, appending the new movie box and
//    retiring the old one so that a crash at any point leaves a file that
//    reads as the old movie or as the new one.
// Statuses are 0 or negative FFmpeg/errno codes; nothing is thrown.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/media/boxes/BoxFragments.h"

namespace mh::media {

// Donor bytes [from, from + size] land at `to` in the edited file (an offset
// equal to from + size is the end of the range and moves with it).
struct DataMove {
  uint64_t from = 0;
  uint64_t size = 0;
  uint64_t to = 0;
};

// Rewrites the chunk offsets ('stco' or 'co64' in mdia/minf/stbl) of `trak`,
// one whole track box with its header, through `moves`. 'stco' becomes
// 'co64' when a moved offset no longer fits 32 bits. Returns 0 and the new
// track box in *out, or AVERROR_INVALIDDATA for a damaged box, a track
// without exactly one chunk offset table, or an offset no move covers.
int MoveChunkOffsets(std::span<const uint8_t> trak, std::span<const DataMove> moves,
                     std::vector<uint8_t>* out);

// One top-level box of a file.
struct TopLevelBox {
  uint32_t type = 0;
  uint64_t offset = 0;  // of its header
  uint32_t header = 0;  // 8, or 16 for a 64-bit size
  uint64_t size = 0;    // header included
  bool toEnd = false;   // written with size 0: it runs to the end of the file
};

// Reads exactly `n` bytes at `offset`: 0, or a negative status.
using ReadAtFn = std::function<int(uint64_t offset, uint8_t* to, size_t n)>;

// Calls `fn` for each top-level box of a file of `fileSize` bytes, in order.
// The boxes must fill the file exactly: a box running past the end, bytes
// after the last box, or more than a million boxes are AVERROR_INVALIDDATA;
// a failed read is passed up.
int ScanTopLevelBoxes(uint64_t fileSize, const ReadAtFn& read,
                      const std::function<void(const TopLevelBox&)>& fn);

// A movie box ('moov') held in memory for editing. Boxes on the way to what
// is edited (moov, trak, edts, tref, mdia, minf, stbl) are parsed; all other
// boxes are kept as they were, byte for byte. Sizes are recomputed when the
// box is serialized (a 64-bit size only where 32 bits do not hold it).
class MovieBox {
 public:
  MovieBox();
  ~MovieBox();
  MovieBox(MovieBox&&) noexcept;
  MovieBox& operator=(MovieBox&&) noexcept;

  // Parses one whole movie box, header included, that fills `box`. Returns
  // AVERROR_INVALIDDATA for anything else, for a box larger than the reader's
  // movie box limit, for more than a million boxes in it, and for a movie
  // header ('mvhd') that is missing, short, of an unknown version or without
  // a time scale.
  static int Parse(std::span<const uint8_t> box, MovieBox* out);

  // Puts an extension box of `type` holding `payload` at the end of the first
  // sample description of the first track whose media handler is 'vide',
  // removing boxes of that type already there. AVERROR_STREAM_NOT_FOUND
  // without such a track, AVERROR_INVALIDDATA for a damaged description,
  // AVERROR(E2BIG) when the result would exceed the movie box limit. Leaves
  // the box unchanged on failure, and unmarked when the bytes come out equal.
  int SetVideoSampleExtension(uint32_t type, std::span<const uint8_t> payload);

  // Adds every track of `donor` but its chapter tracks (those a 'chap'
  // reference names), after this movie's last track: chunk offsets through
  // `moves` (see MoveChunkOffsets), the next free track ids ('tkhd' and the
  // references between added tracks; 'chap' references and references to
  // tracks not added are dropped), 'tkhd' and 'elst' segment durations
  // rescaled from the donor's movie time scale to this movie's (media times
  // and media time scales stay). The movie header then holds the next free
  // track id and the longest track's duration. Nothing else of the donor's
  // movie box (its 'udta', chapters, metadata) is taken. Sound tracks are
  // stored in chunks of at most half a second ('stsc' and the chunk offsets
  // split; no sample moves), as players expect. Fails, leaving this
  // box unchanged, with AVERROR_STREAM_NOT_FOUND when the donor has no track
  // to add, AVERROR_PATCHWELCOME for a fragmented donor ('mvex') or one with
  // external data references, AVERROR(EOVERFLOW) when track ids run out,
  // AVERROR(E2BIG) past the movie box limit, AVERROR_INVALIDDATA for damage in
  // either box.
  int AddTracks(const MovieBox& donor, std::span<const DataMove> moves);

  // Makes the movie box of a fragmented movie the complete movie box of the
  // same movie: each track of `tracks` gets sample tables ('stts', 'ctts'
  // where an offset is not 0, 'stss' unless every sample is a sync sample,
  // 'stsc', 'stsz', 'stco' or 'co64') describing its samples where they lie,
  // in chunks of the samples that follow each other in the file; its media
  // and track durations and the movie's follow (tracks without fragments
  // keep the tables they have), an edit without a duration
  // (the fragmented movie's "to the end") gets the length of what it shows,
  // and 'mvex' goes. A first decode time other than 0 is folded into the
  // composition offsets. Fails with AVERROR_INVALIDDATA (box unchanged) for a
  // damaged track, AVERROR(E2BIG) past the movie box limit.
  int SetFragmentSamples(std::span<const TrackFragments> tracks);

  // One chunk of a track: where its bytes lie, how many, and the decode
  // time of its first sample in the track's media time scale.
  struct Chunk {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t time = 0;
  };
  // The chunks of the track of id `trackId`, in order, and its media time
  // scale. AVERROR_STREAM_NOT_FOUND without that track, AVERROR_INVALIDDATA
  // for sample tables that disagree with each other.
  int TrackChunks(uint32_t trackId, std::vector<Chunk>* chunks, uint32_t* timeScale) const;
  // Points the chunk offsets of the track of id `trackId` at `offsets`, one
  // for each of its chunks ('co64' where 32 bits do not hold one); the
  // samples' order, sizes and times stay. AVERROR_STREAM_NOT_FOUND without
  // that track, AVERROR(EINVAL) for another number of offsets.
  int SetChunkOffsets(uint32_t trackId, std::span<const uint64_t> offsets);
  // Ends the track of id `trackId` at movie time `end` / `scale` as a copy of
  // the track up to there would (CopyAudio): the samples that begin before
  // it stay, whole, and those after leave the sample tables (their bytes stay
  // in the file, unreferenced); a chunk the end falls in keeps only its
  // first samples. The media ends with the last sample kept, its edit and
  // the track with the media, the movie with its longest track. Nothing
  // changes when every sample begins before `end`. Fails with the box
  // unchanged: AVERROR_STREAM_NOT_FOUND without that track, AVERROR(ENOTSUP)
  // for a sample table box or edit list the cut does not know (more than an
  // empty edit and one edit at normal rate), AVERROR(ENODATA) when nothing
  // would be shown, AVERROR_INVALIDDATA for tables that disagree,
  // AVERROR(EINVAL) for a scale <= 0 or an end < 0.
  int CutTrack(uint32_t trackId, int64_t end, int32_t scale);
  // Removes the track of id `trackId`, if there is one; the movie header's
  // next track id and duration then follow the tracks left. 0, or
  // AVERROR(EINVAL).
  int RemoveTrack(uint32_t trackId);

  // Hands the first sample entry of the first video track (the whole entry,
  // header included) to `edit`, and keeps what it leaves there. A failure of
  // `edit` is passed up with the box unchanged; AVERROR_STREAM_NOT_FOUND
  // without a video track, AVERROR_INVALIDDATA for a damaged description.
  int EditVideoSampleEntry(const std::function<int(std::vector<uint8_t>* entry)>& edit);

  // Adds one whole track box after the last track under the next free track
  // id (written into its 'tkhd'), referenced from the first video track by a
  // 'tref' reference of `referenceType`; the movie header then holds the next
  // free id and the longest duration. *id is the id given.
  int AddReferencedTrack(std::span<const uint8_t> trak, uint32_t referenceType, uint32_t* id);

  // The whole movie box, header included.
  std::vector<uint8_t> Serialize() const;
  // True once an edit changed the bytes Serialize gives, until MarkWritten.
  bool changed() const { return changed_; }
  void MarkWritten() { changed_ = false; }

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  bool changed_ = false;
};

// The bytes a writer leaves where the media data box of the finished movie
// will begin: two empty 'free' boxes, which finishing turns into the header
// of a media data box with a 64-bit size.
inline constexpr size_t kPlaceholderSize = 16;
void FillPlaceholder(uint8_t (&bytes)[kPlaceholderSize]);

// Finishes a fragmented movie in place without moving its media: the file's
// descriptor `fd` holds a placeholder at `placeholder`, the fragmented movie's
// movie box after it (behind 'free' boxes only), and its fragments up to
// `end` (bytes past `end` are cut off). The complete movie box (SetFragmentSamples, then `edit` when
// given) is appended at `end` and made durable; only then is the placeholder
// turned into a media data box spanning the movie box before and every
// fragment, in one write of its sixteen bytes, and the file made durable
// again. Until that write the file reads as the fragmented movie, after it
// as the finished one. On failure the file is cut back to `end` when nothing
// was turned yet, so it stays the fragmented movie. Returns 0 or a negative
// status (ENOSPC, EFBIG, EIO, AVERROR_INVALIDDATA for a layout that is not
// this one).
int FinishFragmentedMovie(int fd, uint64_t placeholder, uint64_t end,
                          const std::function<int(MovieBox&)>& edit);

// Adds the tracks of the finished movie at `donorPath` to `movie`
// (MovieBox::AddTracks) for its media data placed at `at` of the file being
// edited, in one new 'mdat' box, whose bytes are then handed to `write` in
// order. Fails as AddTracks, before anything is written, or with the status
// of a failed read or write.
int AddTracksWithMedia(const std::string& donorPath, uint64_t at, MovieBox* movie,
                       const std::function<int(const uint8_t*, size_t)>& write);

// Makes `movie` the movie box readers take in a file of the fragmented
// layout, without moving anything: it is written into the 'free' box at
// `*reserve` (which must hold it and a box header more), the rest of which
// stays a 'free' box whose place *reserve then receives; only once it is
// durable is the movie box at `active` (the one readers took, before it) made
// a 'free' box, in one write, and the file made durable again. At every
// moment the file holds one movie box that comes first. AVERROR(ENOSPC)
// when the reserve cannot hold it (nothing written).
int ReplaceMovieBox(int fd, uint64_t active, uint64_t* reserve, std::span<const uint8_t> movie);

// Edits a finished movie file in place. Opened once, edited in memory, then
// committed; only the movie boxes are held in memory, media data is copied in
// blocks.
class MovieBoxEditor {
 public:
  ~MovieBoxEditor();
  MovieBoxEditor(const MovieBoxEditor&) = delete;
  MovieBoxEditor& operator=(const MovieBoxEditor&) = delete;

  // Opens the regular file at `path` for reading and writing (never
  // truncating) and reads its movie box: the first top-level 'moov', wherever
  // it lies. The top-level boxes must fill the file (none may run to the end
  // without a size: nothing could be appended after it). Returns 0 and sets
  // *out, or AVERROR(errno) of the open, AVERROR(ENODEV) for a file that is
  // not regular, AVERROR_PATCHWELCOME for a last box without a size,
  // AVERROR_INVALIDDATA for a damaged or missing movie box.
  static int Open(const std::string& path, std::unique_ptr<MovieBoxEditor>* out);

  // MovieBox::SetVideoSampleExtension on the movie; nothing is written yet.
  int SetVideoSampleExtension(uint32_t type, std::span<const uint8_t> payload);
  // MovieBox::RemoveTrack on the movie; nothing is written yet.
  int RemoveTrack(uint32_t trackId);

  // Reads the finished movie at `donorPath` (a regular file, opened read-only
  // and kept open until Commit) and adds its tracks (MovieBox::AddTracks).
  // Its media data, the payloads of its top-level 'mdat' boxes, will land at
  // Commit in one new 'mdat' after the end of this file and what earlier
  // donors append; its chunk offsets are moved there now. A fragmented donor
  // ('moof' at top level) is AVERROR_PATCHWELCOME.
  int AddTracksFrom(const std::string& donorPath);

  // MovieBox::EditVideoSampleEntry and AddReferencedTrack on the movie.
  MovieBox& movie() { return movie_; }

  // Bytes to be written at Commit in an 'mdat' of their own after what donors
  // append; *offset is where their first byte will be in the file.
  int AppendMediaData(std::vector<uint8_t> bytes, uint64_t* offset);

  // Writes the edits. Donor media data and then the new movie box are
  // appended after the current end of the file and flushed to the disk
  // (fsync) before any old movie box is marked 'free' (the first, which
  // readers take, last) and the file flushed again. Until that mark the file
  // reads as the old movie, after it as the new one. Nothing is written when
  // nothing changed. A failure (ENOSPC, EFBIG, EIO ...) is returned as a
  // negative status after cutting the file back to its old end, so it stays
  // the old movie; AVERROR(ESTALE) when the file's size changed since Open.
  // After success further edits and commits may follow.
  int Commit();

 private:
  struct Donor;
  MovieBoxEditor();
  int WriteAppended(const std::vector<uint8_t>& movie);
  int Retire();

  int fd_ = -1;
  uint64_t end_ = 0;             // size of the file as opened or last committed
  uint64_t append_ = 0;          // where the next appended byte goes
  std::vector<uint64_t> moovs_;  // top-level movie boxes; the first is the movie
  MovieBox movie_;
  std::vector<Donor> donors_;
};

}  // namespace mh::media
