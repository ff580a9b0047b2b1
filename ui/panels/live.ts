// The panels' receivers of the live data: the signal meters and the waterfall registry
// take the frames and spectra straight from the event subscription.
import { frontEnd } from '../core/app';
import { SignalMeters } from './meters';
import { deliverWaterfall } from './waterfall';

export const signalMeters = new SignalMeters();

frontEnd.hooks.meterFrame = (ev) => signalMeters.frame(ev);
frontEnd.hooks.meterSpectrum = (ev) => signalMeters.spectrum(ev);
frontEnd.hooks.waterfall = deliverWaterfall;
