// What a copy's mode may grant: an access-control list read for its group
// class, and the mode a copy carries when it cannot keep the source's owner,
// group or list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/acl.h"
#include "platform/posix/attributes.h"

namespace {

// Each value is written by List as an entry's two-byte tag. The 0x40 used in the rows below is
// none of these.
enum Tag : unsigned { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };

// One list entry. The rows pass ~0u as the id of the owner, owning-group, mask and other entries,
// which name no user or group.
struct Entry {
    unsigned tag, rights, id;
};

// A list as the kernel keeps it in system.posix_acl_access.
std::string List(const std::vector<Entry>& entries, unsigned version = 2)
{
    std::string value;
    // Appends the low `bytes` bytes of number, least significant first: put(2, 4) adds 02 00 00
    // 00. A list is therefore a four-byte version followed by eight bytes per entry.
    auto put = [&value](unsigned number, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value += static_cast<char>((number >> (8 * i)) & 0xFF);
        }
    };
    put(version, 4);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.rights, 2);
        put(e.id, 4);
    }
    return value;
}

TEST(GroupClassRights, EveryMemberOfTheGroupClassHasAtLeastThis)
{
    // In the rows that succeed, the expected value is the lowest rights among the owning group,
    // named users and named groups, each ANDed with the mask where one exists. In the third row
    // that is min(4 & 6, 6 & 6) = 4. A -1 marks a list that is refused. The cut row keeps 13 of 20
    // bytes: the 4-byte version, the 8-byte owner entry and one byte of the owning-group entry.
    const struct {
        const char* what;
        std::string value;
        int rights;
    } rows[] = {
        {"no mask: the owning group's rights", List({{UserObj, 6, ~0u}, {GroupObj, 4, ~0u}, {Other, 0, ~0u}}), 4},
        {"the mask limits the group", List({{UserObj, 7, ~0u}, {GroupObj, 7, ~0u}, {Mask, 5, ~0u}, {Other, 0, ~0u}}),
         5},
        {"a named user with fewer rights",
         List({{UserObj, 6, ~0u}, {User, 4, 1000}, {GroupObj, 6, ~0u}, {Mask, 6, ~0u}, {Other, 0, ~0u}}), 4},
        {"a named group shut out",
         List({{UserObj, 6, ~0u}, {GroupObj, 6, ~0u}, {Group, 0, 1000}, {Mask, 6, ~0u}, {Other, 4, ~0u}}), 0},
        {"the owning group shut out, a named user let in (the mode shows the mask)",
         List({{UserObj, 6, ~0u}, {User, 6, 1000}, {GroupObj, 0, ~0u}, {Mask, 6, ~0u}, {Other, 0, ~0u}}), 0},
        {"another version", List({{UserObj, 6, ~0u}, {GroupObj, 4, ~0u}, {Other, 0, ~0u}}, 1), -1},
        {"an unknown tag", List({{UserObj, 6, ~0u}, {0x40, 4, ~0u}, {GroupObj, 4, ~0u}}), -1},
        {"no owning group", List({{UserObj, 6, ~0u}, {Other, 4, ~0u}}), -1},
        {"cut inside an entry", List({{UserObj, 6, ~0u}, {GroupObj, 4, ~0u}}).substr(0, 13), -1},
        {"empty", std::string(), -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(GroupClassRights(row.value.data(), row.value.size()), row.rights) << row.what;
    }
}

TEST(CarriedMode, GrantsNoMoreThanTheSourceDid)
{
    // Carried is {owner kept, group kept}. Losing the owner clears set-user-ID. Losing the group
    // clears set-group-ID and limits the group bits to the others' bits. groupRights limits the
    // group bits too. For 0664 with the group lost, the group bits become 6 & 4 = 4, giving 0644.
    // For 0660 with groupRights 4, the result is 0640.
    const struct {
        const char* what;
        mode_t source;
        Carried carried;
        int groupRights;
        mode_t mode;
    } rows[] = {
        {"owner and group kept: all of it", 06755, {true, true}, 7, 06755},
        {"another owner: no set-user-ID", 04755, {false, true}, 7, 0755},
        {"another group: no set-group-ID", 02755, {true, false}, 7, 0755},
        {"another group: no more than others had", 0640, {true, false}, 7, 0600},
        {"another group, others may read", 0664, {false, false}, 7, 0644},
        {"a list the copy cannot keep: its group class's least rights", 0660, {true, true}, 4, 0640},
        {"a list that shuts the group out", 0660, {true, true}, 0, 0600},
        {"the sticky bit and others' rights stay", 01757, {false, false}, 7, 01757},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CarriedMode(row.source, row.carried, row.groupRights), row.mode) << row.what;
    }
}

} // namespace
