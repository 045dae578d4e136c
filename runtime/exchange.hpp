// Calls that talk to the server.
//
//     exchange<"execute">(cursor, sql)      cursor.execute(sql)
//     exchange<"commit">(conn)              conn.commit()
//     exchange<"fetchall">(cursor)          cursor.fetchall()
//
// The call is made as method<"name">(...) makes it, once the recursion limit
// and the stack leave room for the whole exchange; otherwise RecursionError
// is raised before anything is sent or read (check_exchange_room, stack.hpp).
// Every statement, commit, fetch and cursor close of the package's own code
// goes through here.
#pragma once

#include "names.hpp"
#include "ops.hpp"
#include "stack.hpp"

#include <string_view>

namespace bv {

namespace detail {

// How many nested calls PyMySQL (1.0) takes for one call, the called method
// included: the lowest recursion limit above the caller at which the call
// completes, measured on CPython 3.10 and 3.11 against a MariaDB server, the
// most of either.  The deepest reads are those of a result's column
// descriptions: read, _read_result_packet, _get_descriptions, _read_packet,
// FieldDescriptorPacket, _parse_field_descriptor, read_length_coded_string,
// read_length_encoded_integer, read_uint8.  A call finds them deepest where
// the connection still holds a further result of an earlier statement (a
// text of several statements, a CALL), which it reads first.
//
//   execute   15  execute, _query, query, _execute_command, next_result,
//                 _read_query_result, then the nine above; 13 with nothing
//                 pending (execute, _query, query, _read_query_result, ...),
//                 9 for a statement without rows (10 on 3.10)
//   close     14  close, nextset, _nextset, next_result, _read_query_result,
//                 ...; 3 for a buffered cursor with nothing pending, 7 for an
//                 unbuffered one, which reads the rest of its rows
//   commit    13  commit, _execute_command, next_result, ...; 7 with nothing
//                 pending (commit, _read_ok_packet, _read_packet, _read_bytes,
//                 SocketIO.readinto, _checkReadable, and on 3.10 one level
//                 more for the buffered reader's call of readinto)
//   rollback  13  as commit
//   fetchall   9  an unbuffered cursor: fetchall, fetchall_unbuffered,
//                 read_next, _read_rowdata_packet_unbuffered, _read_packet,
//                 _read_bytes, readinto, _checkReadable, the 3.10 level; a
//                 buffered cursor reads nothing (1)
//   fetchone   8  the same without fetchall_unbuffered
//   fetchmany  8
//
// So the package refuses an exchange only within those few levels of the
// limit, where the client library could be stopped part way through it.
constexpr int exchange_levels(std::string_view name) {
    if (name == "execute") return 15;
    if (name == "close") return 14;
    if (name == "commit" || name == "rollback") return 13;
    if (name == "fetchall") return 9;
    if (name == "fetchone" || name == "fetchmany") return 8;
    return 0;
}

}  // namespace detail

// RecursionError unless the recursion limit and the stack leave room here for
// the exchange `Name`: for a caller that must tell a want of room from a
// failure of the exchange itself.
template <Lit Name>
void check_exchange_room() {
    constexpr int levels = detail::exchange_levels(std::string_view(Name.s, Name.size));
    static_assert(levels > 0, "no measured depth for this call");
    check_exchange_room(levels);
}

template <Lit Name, class... A>
Ref exchange(PyObject* obj, const A&... a) {
    check_exchange_room<Name>();
    return method<Name>(obj, a...);
}

}  // namespace bv
