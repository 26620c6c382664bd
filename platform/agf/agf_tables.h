// The tables the agent serves: the registry of table managers (RemoteManager) that the
// agent's managers register with and the control verbs look tables up in.  The classes
// are declared with the request class in zvafx.h.
#ifndef AGF_TABLES_H
#define AGF_TABLES_H

#include "zvafx.h"

#include <string>
#include <string_view>

namespace agf {

// The registered manager of the table of this name, whatever its application; null with
// error set when there is none, or when several applications have a table of the name.
TableManager *findTable(std::string_view table, std::string &error);

} // namespace agf

#endif // AGF_TABLES_H
