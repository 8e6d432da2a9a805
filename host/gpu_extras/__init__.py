"""Stand-in for the host's ``gpu_extras`` package (``gpu_extras.batch``)."""
