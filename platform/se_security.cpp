// se_security.cpp: SIDs, ACLs, security descriptors and the access check.
//
// Enough of NT's security for a driver to lock its device down and for an
// open to be judged: the Rtl calls that build an absolute descriptor, the
// well-known SIDs of SeExports, ZwSetSecurityObject on a device, and the
// access check an open makes against the device's DACL for the opener's
// identity. Only access-allowed and access-denied ACEs take part.
#include "platform/internal/io_internal.h"

#include <cstring>

namespace platform::detail {

namespace {

// A SID in static storage with room for two sub-authorities.
struct StaticSid {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    UCHAR IdentifierAuthority[6];
    ULONG SubAuthority[2];
};

constexpr UCHAR world_authority = 1;
constexpr UCHAR nt_authority = 5;

StaticSid sid_world{SID_REVISION, 1, {0, 0, 0, 0, 0, world_authority}, {0, 0}};
StaticSid sid_authenticated{SID_REVISION, 1, {0, 0, 0, 0, 0, nt_authority}, {11, 0}};
StaticSid sid_local_system{SID_REVISION, 1, {0, 0, 0, 0, 0, nt_authority}, {18, 0}};
StaticSid sid_admins{SID_REVISION, 2, {0, 0, 0, 0, 0, nt_authority}, {32, 544}};
StaticSid sid_users{SID_REVISION, 2, {0, 0, 0, 0, 0, nt_authority}, {32, 545}};

SE_EXPORTS make_exports()
{
    SE_EXPORTS e{};
    e.SeWorldSid = &sid_world;
    e.SeAuthenticatedUsersSid = &sid_authenticated;
    e.SeLocalSystemSid = &sid_local_system;
    e.SeAliasAdminsSid = &sid_admins;
    e.SeAliasUsersSid = &sid_users;
    return e;
}

SE_EXPORTS exports = make_exports();

std::vector<uint8_t> sid_bytes(const void* sid)
{
    const auto* p = static_cast<const uint8_t*>(sid);
    return std::vector<uint8_t>(p, p + RtlLengthSid(const_cast<void*>(sid)));
}

// A user's own SID, S-1-5-21-<uid>: unique per uid, never a well-known one.
std::vector<uint8_t> user_sid(uint32_t uid)
{
    StaticSid s{SID_REVISION, 2, {0, 0, 0, 0, 0, nt_authority}, {21, uid}};
    return sid_bytes(&s);
}

std::vector<std::vector<uint8_t>> identity_sids(const Identity& who)
{
    std::vector<std::vector<uint8_t>> sids{sid_bytes(&sid_world), sid_bytes(&sid_authenticated),
                                           sid_bytes(&sid_users)};
    if (who.system)
        sids.push_back(sid_bytes(&sid_local_system));
    if (who.system || who.admin)
        sids.push_back(sid_bytes(&sid_admins));
    if (!who.system)
        sids.push_back(user_sid(who.uid));
    return sids;
}

bool sid_valid(const uint8_t* p, size_t room)
{
    if (room < 8 || p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES)
        return false;
    return room >= 8u + 4u * p[1];
}

NTSTATUS capture_acl(const ACL* acl, Dacl* dacl)
{
    if (acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS ||
        acl->AclSize < sizeof(ACL))
        return STATUS_INVALID_ACL;
    const auto* base = reinterpret_cast<const uint8_t*>(acl);
    size_t offset = sizeof(ACL);
    Dacl out;
    out.present = true;
    for (USHORT i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        if (offset + sizeof header > acl->AclSize)
            return STATUS_INVALID_ACL;
        std::memcpy(&header, base + offset, sizeof header);
        if (header.AceSize < sizeof header || offset + header.AceSize > acl->AclSize)
            return STATUS_INVALID_ACL;
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
            size_t sid_at = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart);
            if (header.AceSize < sid_at ||
                !sid_valid(base + offset + sid_at, header.AceSize - sid_at))
                return STATUS_INVALID_ACL;
            ACCESS_MASK mask;
            std::memcpy(&mask, base + offset + sizeof header, sizeof mask);
            const uint8_t* sid = base + offset + sid_at;
            out.aces.push_back(Ace{header.AceType, se_map_generic(mask),
                                   std::vector<uint8_t>(sid, sid + 8 + 4 * sid[1])});
        }
        offset += header.AceSize;
    }
    *dacl = std::move(out);
    return STATUS_SUCCESS;
}

}  // namespace

ACCESS_MASK se_map_generic(ACCESS_MASK mask)
{
    ACCESS_MASK out = mask & ~static_cast<ACCESS_MASK>(GENERIC_READ | GENERIC_WRITE |
                                                       GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ)
        out |= FILE_GENERIC_READ;
    if (mask & GENERIC_WRITE)
        out |= FILE_GENERIC_WRITE;
    if (mask & GENERIC_EXECUTE)
        out |= FILE_GENERIC_EXECUTE;
    if (mask & GENERIC_ALL)
        out |= FILE_ALL_ACCESS;
    return out;
}

NTSTATUS se_access_check(const Dacl& dacl, const Identity& who, ACCESS_MASK desired,
                         ACCESS_MASK* granted)
{
    desired = se_map_generic(desired);
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    desired &= ~static_cast<ACCESS_MASK>(MAXIMUM_ALLOWED);
    ACCESS_MASK allowed = 0;
    if (!dacl.present) {
        allowed = FILE_ALL_ACCESS | desired;
    } else {
        auto sids = identity_sids(who);
        ACCESS_MASK denied = 0;
        for (const Ace& ace : dacl.aces) {
            bool mine = false;
            for (const auto& sid : sids)
                mine = mine || sid == ace.sid;
            if (!mine)
                continue;
            if (ace.type == ACCESS_DENIED_ACE_TYPE)
                denied |= ace.mask & ~allowed;
            else
                allowed |= ace.mask & ~denied;
        }
    }
    if ((desired & ~allowed) != 0)
        return STATUS_ACCESS_DENIED;
    // An open that asks for nothing is still refused to an identity that the
    // DACL grants nothing, as the kernel's access check does when nothing
    // was granted before; otherwise anyone could open the device for the
    // codes that need no access.
    if (allowed == 0)
        return STATUS_ACCESS_DENIED;
    if (maximum) {
        *granted = allowed;
    } else {
        *granted = desired;
    }
    return STATUS_SUCCESS;
}

Dacl se_default_device_dacl()
{
    Dacl dacl;
    dacl.present = true;
    dacl.aces.push_back(
        Ace{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, sid_bytes(&sid_local_system)});
    dacl.aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, sid_bytes(&sid_admins)});
    dacl.aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE,
                            FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE,
                            sid_bytes(&sid_world)});
    return dacl;
}

NTSTATUS se_capture_dacl(PSECURITY_DESCRIPTOR descriptor, Dacl* dacl)
{
    if (descriptor == nullptr)
        return STATUS_ACCESS_VIOLATION;
    const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    if (absolute->Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    const ACL* acl = nullptr;
    if ((absolute->Control & SE_DACL_PRESENT) != 0) {
        if ((absolute->Control & SE_SELF_RELATIVE) != 0) {
            const auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
            if (relative->Dacl != 0)
                acl = reinterpret_cast<const ACL*>(static_cast<const uint8_t*>(descriptor) +
                                                   relative->Dacl);
        } else {
            acl = absolute->Dacl;
        }
    }
    if (acl == nullptr) {
        *dacl = Dacl{};
        return STATUS_SUCCESS;
    }
    return capture_acl(acl, dacl);
}

NTSTATUS se_parse_sddl(const std::u16string& sddl, Dacl* dacl)
{
    std::string text = to_utf8(sddl);
    if (text.rfind("D:", 0) != 0)
        return STATUS_INVALID_PARAMETER;
    size_t at = 2;
    while (at < text.size() && text[at] != '(')
        ++at;  // DACL flags such as P change nothing here
    Dacl out;
    out.present = true;
    while (at < text.size()) {
        if (text[at] != '(')
            return STATUS_INVALID_PARAMETER;
        size_t end = text.find(')', at);
        if (end == std::string::npos)
            return STATUS_INVALID_PARAMETER;
        std::vector<std::string> fields;
        size_t start = at + 1;
        for (size_t i = start; i <= end; ++i) {
            if (i == end || text[i] == ';') {
                fields.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        }
        if (fields.size() != 6 || !fields[1].empty() || !fields[3].empty() || !fields[4].empty())
            return STATUS_INVALID_PARAMETER;
        UCHAR type;
        if (fields[0] == "A")
            type = ACCESS_ALLOWED_ACE_TYPE;
        else if (fields[0] == "D")
            type = ACCESS_DENIED_ACE_TYPE;
        else
            return STATUS_INVALID_PARAMETER;
        ACCESS_MASK mask = 0;
        const std::string& rights = fields[2];
        if (rights.rfind("0x", 0) == 0 && rights.size() > 2) {
            for (size_t i = 2; i < rights.size(); ++i) {
                char c = rights[i];
                int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
                if (digit < 0 || i > 9)
                    return STATUS_INVALID_PARAMETER;
                mask = (mask << 4) | static_cast<ACCESS_MASK>(digit);
            }
        } else {
            if (rights.size() % 2 != 0)
                return STATUS_INVALID_PARAMETER;
            for (size_t i = 0; i < rights.size(); i += 2) {
                std::string r = rights.substr(i, 2);
                // clang-format off
                if (r == "GA") mask |= GENERIC_ALL;
                else if (r == "GR") mask |= GENERIC_READ;
                else if (r == "GW") mask |= GENERIC_WRITE;
                else if (r == "GX") mask |= GENERIC_EXECUTE;
                else if (r == "FA") mask |= FILE_ALL_ACCESS;
                else if (r == "FR") mask |= FILE_GENERIC_READ;
                else if (r == "FW") mask |= FILE_GENERIC_WRITE;
                else if (r == "FX") mask |= FILE_GENERIC_EXECUTE;
                else return STATUS_INVALID_PARAMETER;
                // clang-format on
            }
        }
        const std::string& who = fields[5];
        const StaticSid* sid = who == "SY"   ? &sid_local_system
                               : who == "BA" ? &sid_admins
                               : who == "BU" ? &sid_users
                               : who == "AU" ? &sid_authenticated
                               : who == "WD" ? &sid_world
                                             : nullptr;
        if (sid == nullptr)
            return STATUS_INVALID_PARAMETER;
        out.aces.push_back(Ace{type, se_map_generic(mask), sid_bytes(sid)});
        at = end + 1;
    }
    *dacl = std::move(out);
    return STATUS_SUCCESS;
}

}  // namespace platform::detail

using namespace platform::detail;

PSE_EXPORTS SeExports = &exports;

extern "C" ULONG RtlLengthSid(PSID Sid)
{
    const auto* p = static_cast<const uint8_t*>(Sid);
    return 8u + 4u * p[1];
}

extern "C" BOOLEAN RtlValidSid(PSID Sid)
{
    const auto* p = static_cast<const uint8_t*>(Sid);
    return p != nullptr && p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

extern "C" NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                ULONG Revision)
{
    if (Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    std::memset(sd, 0, sizeof *sd);
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                 BOOLEAN DaclPresent, PACL Dacl,
                                                 BOOLEAN DaclDefaulted)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    if ((sd->Control & SE_SELF_RELATIVE) != 0)
        return STATUS_INVALID_SECURITY_DESCR;
    sd->Control &= ~static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (!DaclPresent) {
        sd->Dacl = nullptr;
        return STATUS_SUCCESS;
    }
    sd->Control |= SE_DACL_PRESENT;
    if (DaclDefaulted)
        sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = Dacl;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision)
{
    if (AclLength < sizeof(ACL) || AclLength > 0xFFFF)
        return STATUS_BUFFER_TOO_SMALL;
    if (AclRevision < ACL_REVISION || AclRevision > ACL_REVISION_DS)
        return STATUS_INVALID_PARAMETER;
    Acl->AclRevision = static_cast<UCHAR>(AclRevision);
    Acl->Sbz1 = 0;
    Acl->AclSize = static_cast<USHORT>(AclLength & ~3u);
    Acl->AceCount = 0;
    Acl->Sbz2 = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask,
                                           PSID Sid)
{
    if (!RtlValidSid(Sid))
        return STATUS_INVALID_SID;
    if (AceRevision < ACL_REVISION || AceRevision > ACL_REVISION_DS || Acl->AclSize < sizeof(ACL))
        return STATUS_REVISION_MISMATCH;
    auto* base = reinterpret_cast<uint8_t*>(Acl);
    // The free space begins behind the last ACE.
    size_t used = sizeof(ACL);
    for (USHORT i = 0; i < Acl->AceCount; ++i) {
        ACE_HEADER header;
        if (used + sizeof header > Acl->AclSize)
            return STATUS_INVALID_ACL;
        std::memcpy(&header, base + used, sizeof header);
        if (header.AceSize < sizeof header)
            return STATUS_INVALID_ACL;
        used += header.AceSize;
    }
    size_t sid_length = RtlLengthSid(Sid);
    size_t ace_size = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + sid_length;
    if (used + ace_size > Acl->AclSize)
        return STATUS_ALLOTTED_SPACE_EXCEEDED;
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<USHORT>(ace_size)};
    std::memcpy(base + used, &header, sizeof header);
    std::memcpy(base + used + sizeof header, &AccessMask, sizeof AccessMask);
    std::memcpy(base + used + FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart), Sid, sid_length);
    ++Acl->AceCount;
    if (AceRevision > Acl->AclRevision)
        Acl->AclRevision = static_cast<UCHAR>(AceRevision);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                        PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    require_passive("ZwSetSecurityObject");
    ACCESS_MASK granted = 0;
    auto object = handle_lookup(Handle, &granted);
    if (object == nullptr)
        return STATUS_INVALID_HANDLE;
    DeviceRecord* device = nullptr;
    if (auto* d = dynamic_cast<DeviceHandle*>(object.get()))
        device = d->device;
    else if (auto* f = dynamic_cast<FileHandle*>(object.get()))
        device = f->file->device;
    else
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (SecurityInformation != DACL_SECURITY_INFORMATION)
        return STATUS_NOT_IMPLEMENTED;  // owner, group and SACL are not kept
    if ((granted & WRITE_DAC) == 0)
        return STATUS_ACCESS_DENIED;

    IoState& io = io_state();
    {
        std::lock_guard<std::mutex> held(io.lock);
        if (io.fail_set_security != 0) {
            --io.fail_set_security;
            return io.fail_set_security_status;
        }
    }
    Dacl dacl;
    NTSTATUS status = se_capture_dacl(SecurityDescriptor, &dacl);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> held(io.lock);
    device->dacl = std::move(dacl);
    return STATUS_SUCCESS;
}

namespace platform {

Identity identity_system()
{
    return Identity{true, true, 0};
}

Identity identity_admin(uint32_t uid)
{
    return Identity{false, true, uid};
}

Identity identity_user(uint32_t uid)
{
    return Identity{false, false, uid};
}

void io_fail_set_security_next(unsigned n, NTSTATUS status)
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    io.fail_set_security = n;
    io.fail_set_security_status = status;
}

}  // namespace platform
