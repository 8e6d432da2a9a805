"""The add-on's layered-file (PSD) package: native readers and the services they share."""
