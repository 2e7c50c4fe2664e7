"""A TAN WCS for the tests, with or without a SIP distortion (needs astropy)."""

import numpy as np
from astropy import wcs


def tan_wcs(sip=0.0, cd=((-2.5e-4, 4e-5), (3e-5, 2.6e-4)), crval=(150.0, 30.0), crpix=(60.5, 45.25)):
    """A gnomonic WCS (the default CD matrix mirrors, as the sky does); sip scales a SIP distortion of quadratic and
    cubic terms (1: the pixels' areas change by some 2% across 100 pixels; 0: none)."""
    w = wcs.WCS(naxis=2)
    w.wcs.ctype = ["RA---TAN-SIP", "DEC--TAN-SIP"] if sip else ["RA---TAN", "DEC--TAN"]
    w.wcs.crval = list(crval)
    w.wcs.crpix = list(crpix)
    w.wcs.cd = [list(r) for r in cd]
    if sip:
        a, b = np.zeros((4, 4)), np.zeros((4, 4))
        a[2, 0], a[1, 1], a[0, 2], a[3, 0] = 2e-4 * sip, -1e-4 * sip, 1.5e-4 * sip, 1e-7 * sip
        b[2, 0], b[1, 1], b[0, 2], b[0, 3] = -1e-4 * sip, 2e-4 * sip, 1e-4 * sip, -2e-7 * sip
        w.sip = wcs.Sip(a, b, None, None, w.wcs.crpix)
    w.wcs.set()
    return w
