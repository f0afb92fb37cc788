"""The Zorvane Core's pipe from Python: see client.CoreClient."""
from .client import (CoreClient, CoreError, NotCoreError, Stopped,
                     backoff_pauses, last_update_id, runtime_dir)

__all__ = ["CoreClient", "CoreError", "NotCoreError", "Stopped",
           "backoff_pauses", "last_update_id", "runtime_dir"]
__version__ = "1.0.0"
