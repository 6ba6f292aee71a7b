"""An independent frame-by-frame DeepFilterNet3 pipeline on ONNX Runtime and numpy, with the
voice isolation effect's runtime parameters. Tests and benchmarks compare the module against it;
the module never uses it.

The DSP follows the model's published algorithm: Vorbis-window STFT (fft 960, hop 480), ERB band
levels in dB against an exponential running mean, unit-normalised complex features of the first
96 bins, ERB gains applied two frames back (the convolutions look ahead), a deep filter of order
5 over the noisy frames t-4..t, the attenuation limit, the local-SNR thresholds -10/30/20 and
overlap-add. ONNX Runtime runs the published whole-sequence graphs one frame at a time after a
rewrite: the causal time padding before the convolutions is bypassed (the caller feeds the past
frames) and every GRU takes its state as an input and hands it back as an output.
"""

import configparser
import hashlib
import io
import os
import tarfile

import numpy as np

MODEL_SHA256 = "c94d91f70911001c946e0fabb4aa9adc37045f45a03b56008cb0c8244cb63616"
# Where the build keeps the checked archive (cmake/vi_model.cmake).
MODEL_ARCHIVE = os.path.join(
    os.environ.get("IVRA_MODEL_CACHE", os.path.expanduser("~/.cache/ivra/models")), "DeepFilterNet3_onnx.tar.gz"
)

# Past frames each bypassed time Pad needs: the (3,3) convolutions 2, the (5,1) one 4.
_PAST = {"feat_erb": 2, "feat_spec": 2, "c0": 4}


def read_archive(path=MODEL_ARCHIVE):
    """{"config.ini": text, "enc": bytes, "erb_dec": bytes, "df_dec": bytes} from the checked archive."""
    with open(path, "rb") as f:
        data = f.read()
    if hashlib.sha256(data).hexdigest() != MODEL_SHA256:
        raise ValueError(f"{path} is not the expected model archive")
    out = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        for member in tar.getmembers():
            for name in ("erb_dec", "df_dec", "enc"):
                if member.name.endswith(f"{name}.onnx"):
                    out[name] = tar.extractfile(member).read()
                    break
            else:
                if member.name.endswith("config.ini"):
                    out["config.ini"] = tar.extractfile(member).read().decode()
    return out


def _streaming(model_bytes):
    import onnx

    m = onnx.load_from_string(model_bytes)
    g = m.graph
    states = []
    for nd in list(g.node):
        if nd.op_type == "Pad" and nd.input[0] in _PAST:
            for other in g.node:
                for i, name in enumerate(other.input):
                    if name == nd.output[0]:
                        other.input[i] = nd.input[0]
            g.node.remove(nd)
        elif nd.op_type == "GRU":
            h_in = nd.name + "/h_in"
            hid = [a.i for a in nd.attribute if a.name == "hidden_size"][0]
            g.input.append(onnx.helper.make_tensor_value_info(h_in, onnx.TensorProto.FLOAT, [1, 1, hid]))
            while len(nd.input) < 6:
                nd.input.append("")
            nd.input[5] = h_in
            while len(nd.output) < 2:
                nd.output.append("")
            if not nd.output[1]:
                nd.output[1] = nd.name + "/h_out"
            g.output.append(onnx.helper.make_tensor_value_info(nd.output[1], onnx.TensorProto.FLOAT, None))
            states.append((h_in, nd.output[1], hid))
    return m, states


def _session(model_bytes):
    import onnxruntime as ort

    so = ort.SessionOptions()
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    so.log_severity_level = 3  # the published graphs carry unused initialisers; ONNX Runtime warns about them
    return ort.InferenceSession(model_bytes, so, providers=["CPUExecutionProvider"])


def _erb_widths(sr, fft, nb, min_nb):
    f2e = lambda f: 9.265 * np.log1p(f / (24.7 * 9.265))
    e2f = lambda e: 24.7 * 9.265 * (np.exp(e / 9.265) - 1)
    lo, hi = f2e(0.0), f2e(sr / 2)
    step, width = (hi - lo) / nb, sr / fft
    out, prev, over = [], 0, 0
    for i in range(1, nb + 1):
        fb = int(round(e2f(lo + i * step) / width))
        n = fb - prev - over
        over = min_nb - n if n < min_nb else 0
        out.append(max(n, min_nb))
        prev = fb
    out[-1] += 1
    out[-1] -= sum(out) - (fft // 2 + 1)
    return np.array(out)


class Dfn3Stream:
    """One stream: process(480 samples) -> 480 samples, delayed by 1440 samples."""

    def __init__(self, archive=None, atten_db=100.0):
        files = archive or read_archive()
        c = configparser.ConfigParser()
        c.read_string(files["config.ini"])
        df = c["df"]
        self.sr, self.fft, self.hop = int(df["sr"]), int(df["fft_size"]), int(df["hop_size"])
        self.nb_erb, self.nb_df, self.order = int(df["nb_erb"]), int(df["nb_df"]), int(df["df_order"])
        self.look = max(int(c["deepfilternet"]["conv_lookahead"]), int(df["df_lookahead"]))
        self.erb = _erb_widths(self.sr, self.fft, self.nb_erb, int(df["min_nb_erb_freqs"]))
        a = np.exp(-(self.hop / self.sr) / float(df["norm_tau"]))
        p = 3
        while True:  # the fewest decimals (at least three) that stay below 1
            r = round(a * 10**p) / 10**p
            if r < 1.0:
                self.alpha = r
                break
            p += 1
        h = self.fft // 2
        i = np.arange(self.fft)
        self.win = np.sin(0.5 * np.pi * np.sin(0.5 * np.pi * (i + 0.5) / h) ** 2).astype(np.float32)
        self.wnorm = 1.0 / (self.fft**2 / (2 * self.hop))
        self.g = {n: _streaming(files[n]) for n in ("enc", "erb_dec", "df_dec")}
        self.s = {n: _session(m.SerializeToString()) for n, (m, _) in self.g.items()}
        self.out_names = {n: [o.name for o in s.get_outputs()] for n, s in self.s.items()}
        self.set_atten_lim(atten_db)
        self.reset()

    def set_atten_lim(self, db):
        db = abs(db)
        self.lim = None if db >= 100 else (1.0 if db < 0.01 else 10 ** (-db / 20))

    def reset(self):
        nf = self.fft // 2 + 1
        self.ana = np.zeros(self.fft - self.hop, np.float32)
        self.syn = np.zeros(self.fft - self.hop, np.float32)
        self.mean = np.linspace(-60, -90, self.nb_erb).astype(np.float32)
        self.unit = np.linspace(0.001, 0.0001, self.nb_df).astype(np.float32)
        self.buf_y = [np.zeros(nf, np.complex64) for _ in range(self.order + 2)]
        self.buf_x = [np.zeros(nf, np.complex64) for _ in range(max(self.order, self.look))]
        self.erb_hist = np.zeros((1, 1, 3, self.nb_erb), np.float32)
        self.spec_hist = np.zeros((1, 2, 3, self.nb_df), np.float32)
        self.c0_hist = np.zeros((1, 64, 5, self.nb_df), np.float32)
        self.h = {n: {hi: np.zeros((1, 1, hid), np.float32) for hi, _, hid in self.g[n][1]} for n in self.g}
        self.skip = 0

    def _run(self, n, feeds):
        o = dict(zip(self.out_names[n], self.s[n].run(None, {**feeds, **self.h[n]})))
        self.h[n] = {hi: o[ho] for hi, ho, _ in self.g[n][1]}
        return o

    def process(self, x):
        x = np.asarray(x, np.float32)
        self.skip = self.skip + 1 if np.sum(x * x) / len(x) < 1e-7 else 0
        if self.skip > 5:  # long near-silence: zeros, the analysis stands still
            return np.zeros_like(x)
        frame = np.concatenate([self.ana, x]) * self.win
        self.ana = x.copy()
        spec = (np.fft.rfft(frame) * self.wnorm).astype(np.complex64)
        self.buf_y = self.buf_y[1:] + [spec.copy()]
        self.buf_x = self.buf_x[1:] + [spec]
        if self.lim == 1.0:
            return x.copy()
        p = spec.real**2 + spec.imag**2
        e = np.add.reduceat(p, np.r_[0, np.cumsum(self.erb)[:-1]]) / self.erb
        e = 10 * np.log10(e + 1e-10)
        self.mean = e * (1 - self.alpha) + self.mean * self.alpha
        f_erb = ((e - self.mean) / 40).astype(np.float32)
        c = spec[: self.nb_df]
        self.unit = np.abs(c) * (1 - self.alpha) + self.unit * self.alpha
        c = c / np.sqrt(self.unit)
        self.erb_hist = np.concatenate([self.erb_hist[:, :, 1:], f_erb.reshape(1, 1, 1, -1)], 2)
        cs = np.stack([c.real, c.imag]).astype(np.float32).reshape(1, 2, 1, -1)
        self.spec_hist = np.concatenate([self.spec_hist[:, :, 1:], cs], 2)
        o = self._run("enc", {"feat_erb": self.erb_hist, "feat_spec": self.spec_hist})
        lsnr = float(o["lsnr"].reshape(-1)[0])
        if lsnr < -10:
            gains, zeros, apply_df = False, True, False
        elif lsnr > 30:
            gains, zeros, apply_df = False, False, False
        elif lsnr > 20:
            gains, zeros, apply_df = True, False, False
        else:
            gains, zeros, apply_df = True, False, True
        y = self.buf_y[self.order - 1]
        if gains or zeros:
            if gains:
                m = self._run("erb_dec", {k: o[k] for k in ("emb", "e3", "e2", "e1", "e0")})["m"].reshape(-1)
            else:
                m = np.zeros(self.nb_erb, np.float32)
            y *= np.repeat(m, self.erb)
            self.skip = 0
        else:
            self.skip += 1
        enh = y.copy()
        if apply_df:
            self.c0_hist = np.concatenate([self.c0_hist[:, :, 1:], o["c0"]], 2)
            coefs = self._run("df_dec", {"emb": o["emb"], "c0": self.c0_hist})["coefs"]
            coefs = coefs.reshape(self.nb_df, self.order, 2)
            coefs = coefs[..., 0] + 1j * coefs[..., 1]
            enh[: self.nb_df] = sum(self.buf_x[k][: self.nb_df] * coefs[:, k] for k in range(self.order))
        if self.lim is not None:
            noisy = self.buf_x[max(self.look, self.order) - self.look - 1]
            enh = enh * (1 - self.lim) + noisy * self.lim
        t = (np.fft.irfft(enh, self.fft) * self.fft).astype(np.float32) * self.win  # unscaled inverse
        out = t[: self.hop] + self.syn
        self.syn = t[self.hop :].copy()
        return out

    def run(self, x):
        """A whole mono signal (a multiple of the hop) through the stream."""
        x = np.asarray(x, np.float32)
        return np.concatenate([self.process(x[i : i + self.hop]) for i in range(0, len(x), self.hop)])
