#include "platform/os/listeners.h"

// winsock2.h before windows.h, as the socket headers require.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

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

// Appends the rows of one family's table that are on `port`, each as `fill` makes its address.
template <class Table, class Fill>
Status append_listeners(ULONG family, std::uint16_t port, std::vector<ListeningSocket>& out, Fill fill) {
  auto table = listener_table<Table>(family);
  if (!table) return fail(std::move(table).error());
  const u_short wanted = htons(port);
  const auto* rows = reinterpret_cast<const Table*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
    ListeningSocket listener;
    listener.port = port;
    fill(listener, row);
    listener.owner = row.dwOwningPid;
    out.push_back(listener);
  }
  return {};
}

}  // namespace

// The tables name each listener's owner but give no identity of the socket, nor say whether an
// IPv6 socket is IPv6-only: every IPv6 wildcard counts as one that may take IPv4 connections.
Result<std::vector<ListeningSocket>> listeners_on_port(std::uint16_t port) {
  std::vector<ListeningSocket> out;
  KORVI_TRY(append_listeners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, out, [](ListeningSocket& listener, const auto& row) {
    listener.address = kIpv4MappedAny;
    std::memcpy(listener.address.data() + 12, &row.dwLocalAddr, 4);
  }));
  KORVI_TRY(append_listeners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, out, [](ListeningSocket& listener, const auto& row) {
    listener.ipv6 = true;
    std::memcpy(listener.address.data(), row.ucLocalAddr, 16);
  }));
  return out;
}

Result<std::vector<bool>> owned_by_tree(std::span<const ListeningSocket> listeners, ProcessId root) {
  std::vector<bool> owned(listeners.size(), false);
  if (listeners.empty()) return owned;
  // Wine, for one, fills in no owner: then nobody can tell whose the listener is.
  for (const ListeningSocket& listener : listeners) {
    if (listener.owner == 0) return fail(std::string(kListenerOwnerUnknown));
  }
  auto tree = process_tree(static_cast<DWORD>(root));
  if (!tree) return fail(std::move(tree).error());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    owned[i] = tree->contains(static_cast<DWORD>(listeners[i].owner));
  }
  return owned;
}

}  // namespace korvi::platform::os
