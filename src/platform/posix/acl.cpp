/*
 * Reads the binary access-control list value the kernel stores and reports the rights that every
 * group-class entry is sure to have. Little decodes little-endian fields, and GroupClassRights
 * checks the header, then walks the 8-byte entries, taking the lowest common rights limited by the
 * mask.
 */
#include "platform/posix/acl.h"

#include <cstdint>
#include <cstring>

namespace {

// The kernel's layout: a 4-byte version, then entries of a 2-byte tag,
// 2-byte rights and a 4-byte id, all little-endian.
const std::uint32_t Version = 2;
const std::size_t HeaderSize = 4, EntrySize = 8;
enum Tag : std::uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };

std::uint32_t Little(const char* at, std::size_t size)
{
    std::uint32_t value = 0;
    // Reads from the last byte to the first, so at[0] is the lowest byte: bytes 02 00 00 00 give
    // 2.
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    }
    return value;
}

} // namespace

int GroupClassRights(const char* value, std::size_t size)
{
    if (size < HeaderSize || (size - HeaderSize) % EntrySize != 0 || Little(value, 4) != Version) {
        return -1;
    }
    int mask = 7, group = 7;
    bool haveGroupObj = false;
    for (std::size_t at = HeaderSize; at < size; at += EntrySize) {
        int tag = static_cast<int>(Little(value + at, 2));
        int rights = static_cast<int>(Little(value + at + 2, 2)) & 7;
        switch (tag) {
        case Mask: mask = rights; break;
        // The owning group also limits the result, and it must be present or the value is refused.
        case GroupObj: haveGroupObj = true; [[fallthrough]];
        case User:
        case Group: group &= rights; break;
        case UserObj:
        case Other: break;
        default: return -1;
        }
    }
    // For example, a group with r-x (5), a named user with rw- (6) and a mask of 7 give 5 & 6 & 7
    // = 4.
    return haveGroupObj ? group & mask : -1;
}
