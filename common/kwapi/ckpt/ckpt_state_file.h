// The state file a cooperating task writes when it is checkpointed and
// reads back when it is restarted (its format in docs/formats.md): a
// header of 32 bytes (magic, version, payload length, checksum) and the
// task's own bytes. Written through a private temporary name and renamed
// into place, mode 0600; read only from a regular file of the reader's
// own identity, never through a symbolic link.
#ifndef VORAX_KWAPI_CKPT_CKPT_STATE_FILE_H
#define VORAX_KWAPI_CKPT_CKPT_STATE_FILE_H

#include <cstddef>
#include <string>

class KwError;

class CkptStateFile {
public:
    enum { HEADER_SIZE = 32, VERSION = 1 };
    // Payloads beyond this are refused by the reader (and the writer).
    static const unsigned long long MAX_PAYLOAD = 1ull << 34;
    // The catalogue set of the errors below and their numbers.
    enum { MSG_SET = 22, MSG_UNREADABLE = 1, MSG_TRUNCATED = 2, MSG_BAD_FORMAT = 3, MSG_UNWRITABLE = 4 };

    // Writes data as the state file at path; null on success, else the
    // error (the caller deletes it). A file already at path is replaced
    // only by a complete new one.
    static KwError* write(const std::string& path, const void* data, size_t len);
    // Reads the state file at path into data; null on success, else the
    // error: unreadable (missing, not a regular file, a link, another
    // owner's), truncated, or not of this format (magic, version, checksum).
    static KwError* read(const std::string& path, std::string& data);

    // The checksum kept in the header (64-bit FNV-1a).
    static unsigned long long checksum(const void* data, size_t len);
};

#endif
