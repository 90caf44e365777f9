// The service shell is built up in the following commits.
