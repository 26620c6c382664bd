package javaclient;

import java.util.ArrayList;
import java.util.List;

/** The answer to a take action: its return code and output lines. */
final class TaskResult {
    final int rc;
    final List<String> lines = new ArrayList<>();

    TaskResult(int rc, String... lines) {
        this.rc = rc;
        this.lines.addAll(List.of(lines));
    }

    static TaskResult error(int rc, String message) { return new TaskResult(rc, message); }

    /** The words of a command: blanks separate them, double quotes group blanks into one. */
    static List<String> words(String command) {
        List<String> out = new ArrayList<>();
        StringBuilder word = new StringBuilder();
        boolean quoted = false, any = false;
        for (int i = 0; i < command.length(); i++) {
            char c = command.charAt(i);
            if (c == '"') {
                quoted = !quoted;
                any = true;
            } else if ((c == ' ' || c == '\t') && !quoted) {
                if (any) out.add(word.toString());
                word.setLength(0);
                any = false;
            } else {
                word.append(c);
                any = true;
            }
        }
        if (any) out.add(word.toString());
        return out;
    }
}
