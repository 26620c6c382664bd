// Small helpers of the socket server's task tests: a task request and the texts of a list.
#ifndef AGENT_PROVIDERS_SOCKET_TEST_TASK_HELPER_H
#define AGENT_PROVIDERS_SOCKET_TEST_TASK_HELPER_H

#include "list.h"
#include "tasklibrary.h"

#include <cstdlib>
#include <string>
#include <vector>

inline TaskRequestInfo taskInfo(const char *name, const char *command, int id, int timeout = 5,
                                const char *user = nullptr, const char *subnodeKey = nullptr,
                                const char *subnodeType = nullptr) {
    TaskRequestInfo info;
    info.name = name;
    info.command = command;
    info.taskId = id;
    info.timeout = timeout;
    info.user = user;
    info.subnodeKey = subnodeKey;
    info.subnodeType = subnodeType;
    return info;
}

// The list's texts, each freed; the list is left empty.
inline std::vector<std::string> takeTexts(List &list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.getCount(); ++i) {
        texts.emplace_back(static_cast<const char *>(list.get(i)));
        free(list.get(i));
    }
    list.clear();
    return texts;
}

#endif
