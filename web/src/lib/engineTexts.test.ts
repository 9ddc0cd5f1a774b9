import { describe, expect, test } from 'vitest';
import { inTurkish, inTurkishOrNull } from './engineTexts';

describe('inTurkish: what the engine says, as the user reads it', () => {
  test.each([
    // scan progress and ends
    ['recomputing directory aggregates', 'klasör toplamları hesaplanıyor…'],
    ['cancelled before walk', 'iptal · tarama başlamadan durduruldu'],
    ['1200 entries', '1200 öğe'],
    ['hata: scan writer failed: std::bad_alloc', 'hata: tarama yazıcısı başarısız oldu: std::bad_alloc'],
    [
      'hata: read_dir /home/u/Belgeler: Permission denied (os error 13)',
      'hata: klasör okunamadı: /home/u/Belgeler: Erişim izni yok (sistem hatası 13)',
    ],
    ['hata: volume root missing: /media/usb/Yedek', 'hata: klasör diskte yok: /media/usb/Yedek'],
    [
      'hata: disk is full: sqlite: database or disk is full; the partial index was removed',
      'hata: disk dolu: veritabanı hatası: veritabanı ya da disk dolu; yarım kalan indeks silindi',
    ],
    ['hata: sqlite: disk I/O error', 'hata: veritabanı hatası: disk giriş/çıkış hatası'],
    ['hata: not found: volume 3', 'hata: klasör kaydı bulunamadı (3)'],
    ['hata: unknown failure', 'hata: bilinmeyen hata'],
    ['failed to spawn thread: Resource temporarily unavailable', 'iş parçacığı başlatılamadı: Resource temporarily unavailable'],
    // hash progress and ends
    ['hashing', 'hash hesaplanıyor…'],
    ['hashed d08/f0869-a.bin', 'hash hesaplandı: d08/f0869-a.bin'],
    ['skip Fotoğraflar/kayıp.jpg', 'okunamadı, atlandı: Fotoğraflar/kayıp.jpg'],
    ['done', 'tamam'],
    ['cancelled', 'iptal edildi'],
    ['hash failed', 'hash başarısız oldu'],
    ['io: not a regular file', 'giriş/çıkış hatası: sıradan bir dosya değil'],
    ['invalid argument: parent chain too deep or cyclic', 'geçersiz değer: üst klasör zinciri çok derin ya da döngülü'],
    // reads of an index
    ['not found: node 412 not in volume 2', 'öğe bulunamadı (412, klasör 2); yeniden tarayın'],
    ['not found: dup group 17', 'yinelenen grubu bulunamadı (17)'],
    ['sqlite: database is locked', 'veritabanı hatası: veritabanı kilitli'],
    ['sqlite: no such table: nodes', 'veritabanı hatası: tablo yok: nodes'],
    ['sqlite: no such index: idx_nodes_volume_size', 'veritabanı hatası: indeks yok: idx_nodes_volume_size'],
    ['sqlite: database disk image is malformed', 'veritabanı hatası: veritabanı dosyası bozuk'],
    ['unknown job scan-7', 'bilinmeyen iş: scan-7'],
    // adding a folder
    [
      'canonicalize /home/u/yok: No such file or directory (os error 2)',
      'yol çözümlenemedi: /home/u/yok: Böyle bir dosya ya da klasör yok (sistem hatası 2)',
    ],
    ['not a directory: /home/u/not.txt', 'klasör değil: /home/u/not.txt'],
    ['invalid argument: path contains NUL', 'geçersiz değer: yol NUL karakteri içeriyor'],
    // drafts and their application
    ['not found: path missing: /home/u/Müzik/şarkı.mp3', 'diskte bulunamadı: /home/u/Müzik/şarkı.mp3'],
    ['not found: draft 5f2c-11', 'taslak bulunamadı: 5f2c-11'],
    ['draft not approved', 'taslak onaylanmadı'],
    ['invalid draft state: cannot apply from applied', 'taslak durumu uygun değil: uygulanmış taslak uygulanamaz'],
    ['invalid draft state: cannot approve from rejected', 'taslak durumu uygun değil: reddedilmiş taslak onaylanamaz'],
    ['invalid argument: draft must have at least one action', 'geçersiz değer: taslakta en az bir işlem olmalı'],
    ['invalid argument: path must be absolute: Belgeler/a', 'geçersiz değer: yol mutlak olmalı: Belgeler/a'],
    ['path escapes volume root: /home/u/Arşiv/../../etc', 'yol klasörün dışına çıkıyor: /home/u/Arşiv/../../etc'],
    [
      "invalid argument: the app's own folders are not touched: /home/u/.local/share/varnholme",
      'geçersiz değer: uygulamanın kendi klasörlerine dokunulmaz: /home/u/.local/share/varnholme',
    ],
    [
      'invalid argument: volume root /media/usb: volume root missing: /media/usb',
      'geçersiz değer: klasör diskte yok: /media/usb',
    ],
    ['invalid argument: no volume roots registered for allowlist', 'geçersiz değer: kayıtlı klasör yok'],
    ['destination exists and overwrite is false: /home/u/b.txt', 'hedef zaten var, üzerine yazılmaz: /home/u/b.txt'],
    [
      'cross-device move not implemented (EXDEV): /home/u/a → /media/usb/a — copy+delete not supported; keep move on same volume',
      'başka bir diske taşınamaz: /home/u/a → /media/usb/a — taşıma aynı disk içinde kalmalı',
    ],
    [
      'mkdir /home/u/Yeni: Read-only file system (os error 30)',
      'klasör oluşturulamadı: /home/u/Yeni: Dosya sistemi salt okunur (sistem hatası 30)',
    ],
    [
      'rename /home/u/a → /home/u/b: Directory not empty (os error 39)',
      'taşınamadı: /home/u/a → /home/u/b: Klasör boş değil (sistem hatası 39)',
    ],
    [
      'create parent /home/u/x/y: Permission denied (os error 13)',
      'üst klasör oluşturulamadı: /home/u/x/y: Erişim izni yok (sistem hatası 13)',
    ],
    ['apply failed', 'uygulama başarısız oldu'],
    ['apply failed (2/3)', 'uygulama başarısız oldu (2/3)'],
    // the Trash: the path may itself hold ": "
    [
      'trash /home/u/not: 1.txt: Permission denied (os error 13)',
      "Çöp Kutusu'na taşınamadı: /home/u/not: 1.txt: Erişim izni yok (sistem hatası 13)",
    ],
    [
      'trash /media/usb/a.iso: the Trash is not available on a system mount',
      "Çöp Kutusu'na taşınamadı: /media/usb/a.iso: sistem bölümünde Çöp Kutusu yok",
    ],
    [
      'trash /media/usb/a.iso: cannot use /media/usb/.Trash-1000: No space left on device (os error 28)',
      "Çöp Kutusu'na taşınamadı: /media/usb/a.iso: /media/usb/.Trash-1000 kullanılamıyor: Diskte boş yer kalmadı (sistem hatası 28)",
    ],
    [
      "trash /media/usb/a.iso: /media/usb/.Trash-1000 is not the user's own private folder",
      "Çöp Kutusu'na taşınamadı: /media/usb/a.iso: /media/usb/.Trash-1000 kullanıcının kendi özel klasörü değil",
    ],
    [
      "trash /home/u/a: the Trash's files folder is not the user's own",
      "Çöp Kutusu'na taşınamadı: /home/u/a: Çöp Kutusu'nun dosya klasörü kullanıcının kendisine ait değil",
    ],
    ['trash /home/u/a: no free name in the Trash', "Çöp Kutusu'na taşınamadı: /home/u/a: Çöp Kutusu'nda boş ad bulunamadı"],
    // the assistant's connection, the settings file and the update
    ['stream read: answer body larger than 33554432 bytes', 'yanıt akışı okunamadı: yanıt çok büyük (33.554.432 bayttan fazla)'],
    ['stream read: line longer than 1048576 bytes', 'yanıt akışı okunamadı: satır çok uzun (1.048.576 bayttan fazla)'],
    [
      'stream read: connection closed before the answer was complete',
      'yanıt akışı okunamadı: yanıt tamamlanmadan bağlantı kapandı',
    ],
    [
      'LLM bağlantı hatası: TLS certificate of the server is not trusted',
      'LLM bağlantı hatası: sunucunun TLS sertifikasına güvenilmiyor',
    ],
    ['LLM bağlantı hatası: HTTP transfer failed (code 56)', 'LLM bağlantı hatası: HTTP aktarımı başarısız oldu (kod 56)'],
    ['models HTTP 401 Unauthorized: {"error":"bad key"}', 'model listesi alınamadı: HTTP 401 Unauthorized: {"error":"bad key"}'],
    ['chat stream HTTP 500 Internal Server Error: x', 'sohbet yanıtı alınamadı: HTTP 500 Internal Server Error: x'],
    ['decode models: missing field `data`', 'yanıt çözümlenemedi: missing field `data`'],
    [
      'write ai settings: No space left on device (os error 28)',
      'AI ayarları kaydedilemedi: Diskte boş yer kalmadı (sistem hatası 28)',
    ],
    [
      'no Secret Service is running, so the API key cannot be kept (The name is not activatable)',
      'Secret Service (anahtarlık) çalışmıyor; API key saklanamaz (The name is not activatable)',
    ],
    [
      'download failed: connection attempt timed out',
      'indirme başarısız oldu: bağlantı denemesi zaman aşımına uğradı',
    ],
    ['download failed: HTTP 404', 'indirme başarısız oldu: HTTP 404'],
    ['install failed: Permission denied (os error 13)', 'kurulum başarısız oldu: Erişim izni yok (sistem hatası 13)'],
    ['No update available', 'Güncelleme yok'],
    // the command boundary
    ['Command volume_frob not found', 'komut bulunamadı: volume_frob'],
    ['query_children: the task failed unexpectedly', 'query_children: iş beklenmedik biçimde başarısız oldu'],
  ])('%s', (english, turkish) => {
    expect(inTurkish(english)).toBe(turkish);
  });

  test.each([
    // already Turkish: the engine's own Turkish texts and the desktop's
    'tamam · 120 dosya · 14 klasör · 2 okuma hatası · 5 gizli atlandı',
    'iptal · kısmi indeks · 40 dosya (dizin boyutları için yeniden tara)',
    'iptal · 200000 dosya · 0 hata',
    'klasör okunuyor…',
    '1.234 öğe',
    'Bu klasör için henüz tarama indeksi yok. Yeniden tara ile oluştur.',
    'Veri klasörünün diski dolu; değişiklik kaydedilemedi. Yer açtıktan sonra yeniden deneyin.',
    'LLM bağlantı hatası: connection refused',
    // nothing the engine says
    '',
    'constructor',
    'toString',
    '__proto__',
    'Something (os error 2)',
    'trash /home/u/a: some reason nobody wrote',
    'not found',
  ])('%j stays as it is', (text) => {
    expect(inTurkish(text)).toBe(text);
  });

  test('an unknown reason inside a known kind keeps the kind in Turkish and the reason as it came', () => {
    expect(inTurkish('not found: widget 3')).toBe('bulunamadı: widget 3');
    expect(inTurkish('sqlite: near "x": syntax error')).toBe('veritabanı hatası: near "x": syntax error');
  });

  test('absent texts stay absent', () => {
    expect(inTurkishOrNull(null)).toBeNull();
    expect(inTurkishOrNull(undefined)).toBeNull();
    expect(inTurkishOrNull('done')).toBe('tamam');
  });
});
