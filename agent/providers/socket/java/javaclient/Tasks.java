package javaclient;

import java.util.List;

/** The take actions the agent forwards to the client. */
final class Tasks {
    private Tasks() {}

    static String name(String command) {
        List<String> words = TaskResult.words(command);
        return words.isEmpty() ? "" : words.get(0);
    }

    static TaskResult run(JavaClient client, String command) {
        List<String> words = TaskResult.words(command);
        if (words.isEmpty()) return TaskResult.error(2, "empty task");
        String task = words.get(0);
        List<String> args = words.subList(1, words.size());
        switch (task) {
            case "HTTP_URL_ADD", "HTTP_URL_REMOVE" -> {
                HttpProvider http = client.first(HttpProvider.class);
                if (http == null) return TaskResult.error(3, "no http group is served by this client");
                return task.equals("HTTP_URL_ADD") ? http.add(args) : http.remove(args);
            }
            case "JMX_ADD_STRING_METRIC_WATCHER", "JMX_ADD_GAUGE_METRIC_WATCHER", "JMX_ADD_COUNTER_METRIC_WATCHER",
                 "JMX_DELETE_METRIC_WATCHER", "JMX_MBEANS", "JMX_INVOKE" -> {
                JmxProvider jmx = client.first(JmxProvider.class);
                if (jmx == null) return TaskResult.error(3, "no jmx group is served by this client");
                synchronized (jmx) {
                    return jmx.task(task, args);
                }
            }
            case "REGENTO_REST_ACTION" -> {
                RestProvider rest = client.first(RestProvider.class);
                if (rest == null) return TaskResult.error(3, "no regento_rest group is served by this client");
                return rest.action(command.substring(command.indexOf(task) + task.length()).trim());
            }
            default -> {
                return TaskResult.error(2, "unknown task " + task);
            }
        }
    }
}
