/*
 * Paints the program's icon into one QIcon at seven square sizes from 16 to 256 pixels. Each size
 * is drawn on the same 32-unit grid, scaled to the pixmap, so all sizes share one set of
 * coordinates. A blue cylinder is painted first, then an envelope over its lower right, then a
 * status badge on top. DrawBadge leaves out the badge for the normal look.
 */
#include "app/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// The badge at the upper right, on the 32-pixel grid the icon is drawn on.
void DrawBadge(QPainter& p, TTrayLook look) {
    // With no badge for Normal, ApplicationIcon() and ApplicationIcon(Normal) paint the same
    // pixels.
    if (look == TTrayLook::Normal)
        return;
    const bool failed = look == TTrayLook::Failed;
    // The circle spans x 17 to 31.5 and y 0.5 to 15, so even with its 1.5-wide white rim it stays
    // inside the 32-unit grid.
    const QRectF circle(17, 0.5, 14.5, 14.5);
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(failed ? QColor(215, 30, 30) : QColor(245, 170, 0));
    p.drawEllipse(circle);
    const QPointF c = circle.center();
    // Failed gets a cross of two diagonals, each 6.8 units long; any other look that is not Normal
    // gets an upright stroke with a dot below it.
    if (failed) {
        p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c + QPointF(-3.4, -3.4), c + QPointF(3.4, 3.4));
        p.drawLine(c + QPointF(-3.4, 3.4), c + QPointF(3.4, -3.4));
    } else {
        p.setPen(QPen(QColor(60, 40, 0), 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c + QPointF(0, -4.2), c + QPointF(0, 1.2));
        p.drawPoint(c + QPointF(0, 4.3));
    }
}

} // namespace

QIcon ApplicationIcon() {
    return ApplicationIcon(TTrayLook::Normal);
}

QIcon ApplicationIcon(TTrayLook look) {
    QIcon icon;
    for (int size : {16, 22, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        // The fill keeps the area outside the shapes see-through at every size.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The scale maps the grid onto the pixmap: for size 16 the factor is 0.5, so the
        // envelope's right edge at 30 lands at pixel 15.
        p.scale(size / 32.0, size / 32.0);
        // The database: a blue cylinder.
        const QColor blue(30, 90, 180), light(90, 150, 230);
        p.setPen(QPen(blue.darker(130), 1.2));
        p.setBrush(light);
        p.drawRect(QRectF(3, 6, 18, 18));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(3.6, 6, 16.8, 18));
        p.setPen(QPen(blue.darker(130), 1.2));
        p.setBrush(light);
        p.drawEllipse(QRectF(3, 20, 18, 7));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(3.6, 8, 16.8, 15));
        p.setPen(QPen(blue.darker(130), 1.2));
        p.drawLine(QPointF(3, 9.5), QPointF(3, 23.5));
        p.drawLine(QPointF(21, 9.5), QPointF(21, 23.5));
        p.setBrush(QColor(170, 205, 250));
        p.drawEllipse(QRectF(3, 6, 18, 7));
        // The mail: a white envelope at the lower right.
        p.setBrush(Qt::white);
        p.setPen(QPen(QColor(200, 120, 0), 1.4));
        p.drawRect(QRectF(14, 17, 16, 12));
        QPainterPath flap;
        flap.moveTo(14, 17);
        flap.lineTo(22, 24);
        flap.lineTo(30, 17);
        p.setBrush(Qt::NoBrush);
        p.drawPath(flap);
        DrawBadge(p, look);
        // Painting is finished before the pixmap is handed to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
