#include "platform/os/listeners.h"

// winsock2.h before windows.h, as the socket headers require.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "platform/os/win32/handle.h"
#include "platform/os/win32/wide.h"

namespace korvi::platform::os {
namespace {

// `root` and every process descended from it, by the parent ids of a snapshot. (A parent id
// may name an ended process whose id our child got since; such an orphan would count as ours.)
Result<std::set<DWORD>> process_tree(DWORD root) {
  win32::OwnedHandle snapshot = win32::adopt(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail(win32::last_error_text("CreateToolhelp32Snapshot"));
  std::vector<std::pair<DWORD, DWORD>> links;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  std::set<DWORD> tree{root};
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, parent] : links) {
      if (pid != 0 && tree.contains(parent) && !tree.contains(pid)) {
        tree.insert(pid);
        added = true;
      }
    }
  }
  return tree;
}

// The system's table of listeners for one family, as the rows of `Table`.
template <class Table>
Result<std::vector<unsigned char>> listener_table(ULONG family) {
  std::vector<unsigned char> buffer(sizeof(Table));
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return fail("GetExtendedTcpTable: " + win32::error_text(rc));
    buffer.resize(size);
  }
  return fail("GetExtendedTcpTable: the table keeps growing");
}

// Whether a row of the family's table of listeners is on the port (in network order).
template <class Table>
Result<bool> listed_on_port(ULONG family, u_short port) {
  auto table = listener_table<Table>(family);
  if (!table) return fail(std::move(table).error());
  const auto* rows = reinterpret_cast<const Table*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    if (static_cast<u_short>(rows->table[i].dwLocalPort) == port) return true;
  }
  return false;
}

}  // namespace

Result<bool> listeners_owned_by_tree(const SocketAddress& address, ProcessId root) {
  if (address.size() == 0) return fail("no socket address");
  const auto* raw = reinterpret_cast<const sockaddr*>(address.data());
  const u_short port = htons(address.port());
  // An IPv4 target may also be reached through an IPv6 wildcard listener, and the other way
  // round only through the IPv6 table.
  std::vector<DWORD> owners;
  if (raw->sa_family == AF_INET) {
    const ULONG target = reinterpret_cast<const sockaddr_in*>(raw)->sin_addr.s_addr;
    auto table = listener_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (!table) return fail(std::move(table).error());
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (static_cast<u_short>(row.dwLocalPort) == port && (row.dwLocalAddr == target || row.dwLocalAddr == INADDR_ANY)) {
        owners.push_back(row.dwOwningPid);
      }
    }
  }
  {
    const in6_addr* target = raw->sa_family == AF_INET6 ? &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr : nullptr;
    auto table = listener_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (!table) return fail(std::move(table).error());
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    static constexpr UCHAR kAny[16] = {};
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (static_cast<u_short>(row.dwLocalPort) != port) continue;
      const bool wildcard = std::memcmp(row.ucLocalAddr, kAny, 16) == 0;
      const bool same = target != nullptr && std::memcmp(row.ucLocalAddr, target, 16) == 0;
      if (wildcard || same) owners.push_back(row.dwOwningPid);
    }
  }
  if (owners.empty()) return false;
  // Wine, for one, fills in no owner: then nobody can tell whose the listener is.
  if (std::find(owners.begin(), owners.end(), DWORD{0}) != owners.end()) {
    return fail(std::string(kListenerOwnerUnknown));
  }
  auto tree = process_tree(root);
  if (!tree) return fail(std::move(tree).error());
  return std::all_of(owners.begin(), owners.end(), [&](DWORD pid) { return tree->contains(pid); });
}

Result<bool> any_listener_on_port(std::uint16_t port) {
  auto v4 = listed_on_port<MIB_TCPTABLE_OWNER_PID>(AF_INET, htons(port));
  if (!v4 || *v4) return v4;
  return listed_on_port<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, htons(port));
}

}  // namespace korvi::platform::os
