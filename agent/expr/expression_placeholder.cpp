// The expression language's tree and entry points.
