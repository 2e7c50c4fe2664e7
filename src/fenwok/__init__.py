"""fenwok: exact pixel-coverage geometry."""
