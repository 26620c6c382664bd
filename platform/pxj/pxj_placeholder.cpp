// The deployment library's configuration classes.
