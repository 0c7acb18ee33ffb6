#pragma once
// Opening the file a movie is written to, so that a path cannot be turned
// against the helper's user: by a neighbour's link planted at the path, or by
// a path into the kernel's own files.

#include <string>

namespace mh::media {

// Opens (creating when it is not there) the regular file at `path` for
// reading and writing, without waiting (a FIFO cannot hold the open), and
// puts the descriptor, close-on-exec and blocking, in *fd. Returns 0, or a
// negative status with nothing left open:
//   AVERROR(ELOOP)   a symbolic link at the path that is not the effective
//                    user's own (as the kernel's protected_symlinks does in
//                    sticky folders), or one of ours that leads nowhere: no
//                    file is ever created through a link
//   AVERROR(ENODEV)  not a regular file, or one on a pseudo file system
//                    (/proc, /sys and the like), which holds no movie
//   AVERROR(errno)   what open(2) said otherwise
// The file is not emptied here.
int OpenOutputPath(const std::string& path, int* fd);

}  // namespace mh::media
