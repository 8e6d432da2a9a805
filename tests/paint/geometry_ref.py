"""Pure-Python reference of the brush input steps, written from their rules:
the same float arithmetic in the same order, so the compiled module must
agree with it to the last bit on ordinary input. It has none of the module's
guards (non-finite samples, bounded work); tests of those compare against
hand-worked values instead. The sample type is passed in, so the reference
builds the module's own `StrokeSample`."""
import math
import types


def make_reference(StrokeSample):
    def _between(a, b, t):
        return StrokeSample(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                            a.pressure + (b.pressure - a.pressure) * t)

    def _distance(a, b):
        return math.hypot(b.x - a.x, b.y - a.y)

    def _line(a, b):
        if a is None or b is None:
            return []
        if _distance(a, b) < 1e-5 and abs(a.pressure - b.pressure) < 1e-5:
            return []
        return [(a, b)]

    def constrain_direction(anchor, point):
        dx = point[0] - anchor[0]
        dy = point[1] - anchor[1]
        angle = round(math.atan2(dy, dx) / (math.pi / 4)) * (math.pi / 4)
        ux, uy = math.cos(angle), math.sin(angle)
        length = dx * ux + dy * uy
        return (anchor[0] + length * ux, anchor[1] + length * uy)

    class PressureTracker:
        def __init__(self, response=0.55):
            self.response = max(0.01, min(1.0, float(response)))
            self.value = None

        def read(self, raw, is_tablet=False):
            try:
                pressure = float(raw)
            except (TypeError, ValueError):
                pressure = 0.0
            if not is_tablet:
                self.value = 1.0
                return 1.0, True
            if math.isfinite(pressure) and pressure > 0.0:
                pressure = max(0.01, min(1.0, pressure))
                if self.value is None:
                    self.value = pressure
                else:
                    self.value = self.value + self.response * (pressure - self.value)
                return self.value, True
            if self.value is not None:
                return self.value, False
            return 0.05, False

    class StrokePath:
        def __init__(self, smoothing=0.65, filter_radius=6.0, stabilize_radius=0.0,
                     stabilize_factor=0.9):
            self.stabilize_radius = max(0.0, float(stabilize_radius))
            self.stabilize_factor = max(0.0, min(0.99, float(stabilize_factor)))
            self.stable = None
            self.lag = max(0.0, min(1.0, float(smoothing))) * filter_radius
            self.raw = self.current = None
            self.finished = False

        def begin(self, sample):
            self.raw = self.current = self.stable = sample
            self.finished = False

        def add(self, sample):
            if self.raw is None:
                self.begin(sample)
                return []
            if self.stabilize_radius > 0:
                d = _distance(self.stable, sample)
                if d <= self.stabilize_radius:
                    sample = StrokeSample(self.stable.x, self.stable.y, sample.pressure)
                else:
                    target = _between(self.stable, sample, 1 - self.stabilize_radius / d)
                    tip = _between(self.stable, target, 1 - self.stabilize_factor)
                    sample = StrokeSample(tip.x, tip.y, sample.pressure)
                self.stable = sample
            previous = self.raw
            self.raw = sample
            d = _distance(previous, sample)
            if d < 1e-5:
                start = self.current
                self.current = StrokeSample(start.x, start.y, sample.pressure)
                return _line(start, self.current)
            if self.lag < 1e-5:
                start = self.current
                self.current = sample
                return _line(start, sample)
            steps = max(1, math.ceil(d / max(0.5, self.lag * 0.25)))
            step = d / steps
            decay = math.exp(-step / self.lag)
            out = []
            for i in range(steps):
                a = _between(previous, sample, i / steps)
                b = _between(previous, sample, (i + 1) / steps)
                start = self.current
                values = []
                for j in range(3):
                    slope = (b[j] - a[j]) / step
                    target = b[j] - slope * self.lag
                    values.append(target + (start[j] - a[j] + slope * self.lag) * decay)
                self.current = StrokeSample(values[0], values[1], values[2])
                out += _line(start, self.current)
            return out

        def finish(self):
            if self.finished:
                return []
            self.finished = True
            previous = self.current
            self.current = self.raw
            return _line(previous, self.current)

    class DabSpacing:
        def __init__(self):
            self.to_next = None
            self.last_dab = None

        @staticmethod
        def _gap(sample, spacing_at):
            return max(0.1, float(spacing_at(sample)))

        def begin(self, sample, spacing_at):
            self.last_dab = sample
            self.to_next = self._gap(sample, spacing_at)
            return sample

        def add(self, a, b, spacing_at):
            if self.to_next is None:
                self.begin(a, spacing_at)
            length = _distance(a, b)
            if length < 1e-5:
                return []
            traveled = 0.0
            out = []
            while traveled + self.to_next <= length + 1e-6:
                traveled += self.to_next
                sample = _between(a, b, min(1.0, traveled / length))
                out.append(sample)
                self.last_dab = sample
                self.to_next = self._gap(sample, spacing_at)
            self.to_next -= length - traveled
            return out

        def finish(self, sample, spacing_at):
            if self.last_dab is None:
                return [sample]
            if (_distance(self.last_dab, sample) >= max(0.5, 0.35 * self._gap(sample, spacing_at))
                    or sample.pressure > self.last_dab.pressure + 0.15):
                self.last_dab = sample
                return [sample]
            return []

    return types.SimpleNamespace(**{k: v for k, v in locals().items() if k != "StrokeSample"})
