// Teardown shared by the query-core tests: every query class the test registered is taken
// off the process's list and deleted, then the list itself.
#ifndef AGENT_CORE_TEST_QUERYCLASSES_H
#define AGENT_CORE_TEST_QUERYCLASSES_H

#include "list.h"
#include "startup.h"
#include "vyclientclass.h"

inline void deleteAllQueryClasses() {
    ListCursor cursor = queryClassList->getClassListCursor();
    cursor.setToFirst();
    while (cursor.hasMoreElements()) {
        auto *object = static_cast<VYClientClass *>(cursor.getCurrentElement());
        cursor.setToNext();
        queryClassList->removeClientClass(object);
        delete object;
    }
    delete queryClassList;
    queryClassList = nullptr;
}

#endif
