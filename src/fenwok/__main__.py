"""python -m fenwok demo [--output PATH] [--size N] [--jacobian DUDX DUDY DVDX DVDY]"""

import sys

from fenwok.demo import main

sys.exit(main())
